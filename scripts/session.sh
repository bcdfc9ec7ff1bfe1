#!/usr/bin/env bash
# Sets up, builds and runs a QoS session on the bundled sample video.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ ! -x build/bin/qos_player ] || [ ! -x build/bin/decide ]; then
  echo "session: the manager and the players are not built yet; built programs:"
  ls build/bin 2>/dev/null || true
  exit 0
fi
