// Bit reader: reads the layer's file in 2048-byte blocks and hands out bits,
// most significant bit first. Past the end of the file (or a failed read,
// which marks the current picture damaged) it delivers sequence_end_code
// words (00 00 01 B7) for ever, so every search ends.
//
// The peek, consume and read operations are inline: they run several times
// for every coefficient. Only the refill is out of line.
#ifndef MPEG2_GETBITS_H
#define MPEG2_GETBITS_H

#include <cstdint>
#include <cstring>

#include "decoder.h"

// Resets the reader of the current layer (state->layer); reads nothing yet.
void initbits(DecoderState *state);
// Moves 8 more bytes into the bit window (64 bits).
void fillbfr(DecoderState *state);

// The next n bits (1 <= n <= 32) of the layer's window, which must hold at
// least n unread bits (with fewer, the value is of no use but harmless). The
// unread bits are the last bits_available of the 12 stream bytes: bytes 4..11
// hold them all when there are at most 64, bytes 0..7 hold the first 32 or
// more otherwise. Both loads are independent of the count, and the choice
// between them is a select, so only a compare and a shift wait for it.
static inline uint32_t window_bits(const LayerInput *ld, int n) {
  const int ba = ld->bits_available;
  uint64_t first, last;
  std::memcpy(&first, ld->bit_window, 8);
  std::memcpy(&last, ld->bit_window + 4, 8);
  const uint64_t early = (uint64_t)0 - (uint64_t)(ba > 64);  // all ones or zero
  first = __builtin_bswap64(first);
  last = __builtin_bswap64(last);
  const uint64_t w = last ^ ((first ^ last) & early);
  const int shift = (64 - ba + (int)(early & 32)) & 63;
  return (uint32_t)((w << shift) >> (64 - n));
}

// The next n bits (0 <= n <= 32), first bit most significant, not consumed.
inline unsigned int showbits(int n, DecoderState *state) {
  LayerInput *ld = state->layer;
  if (n <= 0)
    return 0;
  if (n > 32)
    n = 32;
  if (ld->bits_available < n)
    fillbfr(state);
  return window_bits(ld, n);
}

// Consumes n bits (0 <= n <= 32).
inline void flushbits(int n, DecoderState *state) {
  LayerInput *ld = state->layer;
  if (n <= 0)
    return;
  if (n > 32)
    n = 32;
  ld->bits_consumed = (int)((unsigned int)ld->bits_consumed + (unsigned int)n);  // wraps on huge files
  ld->bits_available -= n;
  if (ld->bits_available < 0)
    fillbfr(state);
}

// Reads n bits (0 <= n <= 32).
inline int getbits(int n, DecoderState *state) {
  unsigned int v = showbits(n, state);
  flushbits(n, state);
  return (int)v;
}

// Reads one bit.
inline int getbits1(DecoderState *state) {
  return getbits(1, state);
}
// Slice data, which begins at the reader's position, ends at the next start
// code: from here until end_slice_data the bits behind that start code's
// prefix read as zero (and no block of the file beyond it is read).
void bound_slice_data(DecoderState *state);
// Ends the slice data: the reader stays where it is or, when it has read
// beyond the start of the start code that ends the data, is put back there.
// Returns 1 in that case (the data was damaged), else 0.
int end_slice_data(DecoderState *state);
// Skips to the next byte-aligned start code prefix 00 00 01; the prefix and
// the code byte stay unconsumed. Always returns 1. Ends slice data first.
int startcode(DecoderState *state);

#endif
