// Fuzz target of the header layer: the header loop over the whole input, and
// the slice headers behind every picture header.
#include "fuzz_input.h"
#include "gethdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  DecoderState *st = in.state;
  int pictures = 0;
  while (getheader(st)) {
    // Every picture consumes at least its start code, and the end of the
    // input reads as a sequence end, so this ends on its own; the cap only
    // bounds the time of one run.
    if (++pictures > 10000)
      __builtin_trap();
    for (;;) {
      startcode(st);
      unsigned int code = showbits(32, st);
      if (code < SLICE_START_CODE_MIN || code > SLICE_START_CODE_MAX)
        break;
      flushbits(32, st);
      getslicehdr(st);
    }
  }
  return 0;
}
