// Fuzz target over whole streams: the input is written to an in-memory file
// and played like a player plays it: OpenMPEG, GetMPEGFrame to the end (or a
// bound), RewindMPEG, a few frames more, CloseMPEG.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "mpeg2.h"

namespace {

// Reads big-endian bit fields of the raw input, for the size pre-check.
struct Bits {
  const uint8_t *data;
  size_t size, pos;  // pos in bits
  unsigned get(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; i++, pos++) {
      const size_t byte = pos >> 3;
      v = (v << 1) | (byte < size ? (data[byte] >> (7 - (pos & 7))) & 1 : 0);
    }
    return v;
  }
};

// Pictures beyond these sizes only make the run slow and memory-bound: the
// decoder allocates whatever the headers ask for at open.
constexpr unsigned kMaxSamples = 256 * 256;

// True when no header of the input asks for a picture (or lower layer) larger
// than the fuzzing bound.
bool sizes_are_small(const uint8_t *data, size_t size) {
  for (size_t i = 0; i + 4 < size; i++) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
      continue;
    Bits b = {data, size, (i + 4) * 8};
    if (data[i + 3] == 0xB3) {
      const unsigned w = b.get(12), h = b.get(12);
      if (w * h > kMaxSamples)
        return false;
    } else if (data[i + 3] == 0xB5) {
      const unsigned id = b.get(4);
      if (id == 1) {
        b.get(8 + 1 + 2);
        if (b.get(2) != 0 || b.get(2) != 0)  // size extensions
          return false;
      } else if (id == 5 && b.get(2) == 1) {  // spatial scalability
        b.get(4);
        const unsigned w = b.get(14);
        b.get(1);
        const unsigned h = b.get(14);
        b.get(10);
        const unsigned m = b.get(5), n = b.get(5);
        if (w * h > kMaxSamples || (m > 0 && w * ((h * n) / m) > 4 * kMaxSamples))
          return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!sizes_are_small(data, size))
    return -1;
  static int memfd = -1;
  static char path[64];
  if (memfd < 0) {
    memfd = memfd_create("mpeg2-stream-fuzz", 0);
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", memfd);
  }
  if (ftruncate(memfd, 0) != 0)
    return 0;
  size_t off = 0;
  while (off < size) {
    const ssize_t w = pwrite(memfd, data + off, size - off, (off_t)off);
    if (w <= 0)
      return 0;
    off += (size_t)w;
  }

  MPEGImageInfo info;
  if (!OpenMPEG(path, &info)) {
    unsigned char *pixels = nullptr;
    GetMPEGFrame(&info, &pixels);
    RewindMPEG(&info);
    CloseMPEG(&info);
    return 0;
  }
  unsigned char *pixels = nullptr;
  int frames = 0;
  while (frames < 64 && GetMPEGFrame(&info, &pixels) > 0) {
    // Touch the frame handed out, so that a wrong size shows up.
    volatile unsigned char sink = pixels[info.Size - 1];
    (void)sink;
    frames++;
  }
  if (RewindMPEG(&info))
    for (int k = 0; k < 3 && GetMPEGFrame(&info, &pixels) > 0; k++) {
    }
  CloseMPEG(&info);
  return 0;
}
