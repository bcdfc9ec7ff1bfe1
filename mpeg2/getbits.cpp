// Bit reader over a layer's file descriptor: 2048-byte blocks (filled from a
// read-ahead by as many reads as a pipe needs), a 12-byte bit window refilled
// 8 bytes at a time, and the end-of-file rule that turns the rest of the
// stream into sequence_end_code words. A failed read ends the stream as damage.
#include "getbits.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "decoder.h"

void initbits(DecoderState *state) {
  LayerInput *ld = state->layer;
  ld->bits_available = 0;
  ld->read_ptr = ld->read_buffer + READ_BUFFER_SIZE;
  ld->bits_consumed = 0;
  ld->ahead_pos = ld->ahead_end = 0;  // the file was just positioned anew
  ld->reader_ready = 1;
}

// Reads the next block. The bytes come from the read-ahead, which one read
// of up to READ_AHEAD_SIZE bytes refills when it is empty. A pipe or socket
// may hand out less than asked while its writer is still at work, so reading
// goes on until the block is full or the file ends (a read never waits for
// more than the block needs); a failed read ends the data too and is reported
// (returns 0). Where the data ends, the block is padded to a word boundary and
// filled with sequence_end_code words. A layer that initbits never reset (an
// enhancement layer without a stream) reads nothing: its descriptor is no
// stream of its own.
static int read_block(LayerInput *ld) {
  int count = 0, ok = 1;
  while (ld->reader_ready && count < READ_BUFFER_SIZE) {
    if (ld->ahead_pos >= ld->ahead_end) {
      ssize_t r = read(ld->fd, ld->read_ahead, READ_AHEAD_SIZE);
      if (r < 0 && errno == EINTR)
        continue;
      if (r < 0)
        ok = 0;
      if (r <= 0)
        break;
      ld->ahead_pos = 0;
      ld->ahead_end = (int)r;
    }
    int n = ld->ahead_end - ld->ahead_pos;
    if (n > READ_BUFFER_SIZE - count)
      n = READ_BUFFER_SIZE - count;
    std::memcpy(ld->read_buffer + count, ld->read_ahead + ld->ahead_pos, (size_t)n);
    ld->ahead_pos += n;
    count += n;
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

int startcode(DecoderState *state) {
  LayerInput *ld = state->layer;
  flushbits(ld->bits_available & 7, state);
  while (showbits(24, state) != 1)
    flushbits(8, state);
  return 1;
}
