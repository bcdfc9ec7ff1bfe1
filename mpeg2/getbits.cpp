// Bit reader over a layer's file descriptor: 2048-byte blocks (filled by as
// many reads as a pipe needs), a 12-byte bit window refilled 8 bytes at a
// time, and the end-of-file rule that turns the rest of the stream into
// sequence_end_code words. A failed read ends the stream as damage.
#include "getbits.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "decoder.h"

static const uint32_t msk[33] = {
    0x00000000u, 0x00000001u, 0x00000003u, 0x00000007u, 0x0000000fu, 0x0000001fu,
    0x0000003fu, 0x0000007fu, 0x000000ffu, 0x000001ffu, 0x000003ffu, 0x000007ffu,
    0x00000fffu, 0x00001fffu, 0x00003fffu, 0x00007fffu, 0x0000ffffu, 0x0001ffffu,
    0x0003ffffu, 0x0007ffffu, 0x000fffffu, 0x001fffffu, 0x003fffffu, 0x007fffffu,
    0x00ffffffu, 0x01ffffffu, 0x03ffffffu, 0x07ffffffu, 0x0fffffffu, 0x1fffffffu,
    0x3fffffffu, 0x7fffffffu, 0xffffffffu};

void initbits(DecoderState *state) {
  LayerInput *ld = state->layer;
  ld->bits_available = 0;
  ld->read_ptr = ld->read_buffer + READ_BUFFER_SIZE;
  ld->bits_consumed = 0;
  ld->reader_ready = 1;
}

// Reads the next block. A pipe or socket may hand out less than asked while
// its writer is still at work, so reading goes on until the block is full or
// the file ends; a failed read ends the data too and is reported (returns 0).
// Where the data ends, the block is padded to a word boundary and filled
// with sequence_end_code words. A layer that initbits never reset (an
// enhancement layer without a stream) reads nothing: its descriptor is no
// stream of its own.
static int read_block(LayerInput *ld) {
  int count = 0, ok = 1;
  while (ld->reader_ready && count < READ_BUFFER_SIZE) {
    ssize_t r = read(ld->fd, ld->read_buffer + count, READ_BUFFER_SIZE - count);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      ok = 0;
    if (r <= 0)
      break;
    count += (int)r;
  }
  if (count < READ_BUFFER_SIZE) {
    while (count & 3)
      ld->read_buffer[count++] = 0;
    while (count < READ_BUFFER_SIZE) {
      ld->read_buffer[count++] = 0x00;
      ld->read_buffer[count++] = 0x00;
      ld->read_buffer[count++] = 0x01;
      ld->read_buffer[count++] = 0xB7;
    }
  }
  ld->read_ptr = ld->read_buffer;
  return ok;
}

void fillbfr(DecoderState *state) {
  LayerInput *ld = state->layer;
  std::memcpy(ld->bit_window, ld->bit_window + 8, 4);
  if ((ld->read_ptr < ld->read_buffer || ld->read_ptr >= ld->read_buffer + READ_BUFFER_SIZE) &&
      !read_block(ld))
    state->picture_damaged = 1;
  std::memcpy(ld->bit_window + 4, ld->read_ptr, 8);
  ld->read_ptr += 8;
  ld->bits_available += 64;
}

unsigned int showbits(int n, DecoderState *state) {
  LayerInput *ld = state->layer;
  if (n <= 0)
    return 0;
  if (n > 32)
    n = 32;
  if (ld->bits_available < n)
    fillbfr(state);
  int p = 96 - ld->bits_available;
  const unsigned char *b = ld->bit_window + (p >> 3);
  // Five bytes cover any n up to 32 at any bit position; byte 15 of the
  // window is the last one this can touch.
  uint64_t w = ((uint64_t)b[0] << 32) | ((uint64_t)b[1] << 24) | ((uint64_t)b[2] << 16) |
               ((uint64_t)b[3] << 8) | (uint64_t)b[4];
  return (uint32_t)(w >> (40 - (p & 7) - n)) & msk[n];
}

void flushbits(int n, DecoderState *state) {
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

int getbits(int n, DecoderState *state) {
  unsigned int v = showbits(n, state);
  flushbits(n, state);
  return (int)v;
}

int getbits1(DecoderState *state) {
  return getbits(1, state);
}

int startcode(DecoderState *state) {
  LayerInput *ld = state->layer;
  flushbits(ld->bits_available & 7, state);
  while (showbits(24, state) != 1)
    flushbits(8, state);
  return 1;
}
