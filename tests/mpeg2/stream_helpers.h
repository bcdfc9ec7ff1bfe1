// Test helpers for the decoder's lower layers: a bit string builder and a
// decoder state reading a given byte string (or file) through the bit reader.
#ifndef TESTS_MPEG2_STREAM_HELPERS_H
#define TESTS_MPEG2_STREAM_HELPERS_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decoder.h"
#include "getbits.h"

// Builds a byte string bit by bit, most significant bit first.
struct BitWriter {
  std::vector<uint8_t> bytes;
  int nbits = 0;

  BitWriter &put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; i--) {
      if ((nbits & 7) == 0)
        bytes.push_back(0);
      if ((value >> i) & 1)
        bytes.back() |= (uint8_t)(0x80 >> (nbits & 7));
      nbits++;
    }
    return *this;
  }
  // Pads with zero bits to the next byte boundary.
  BitWriter &align() {
    while (nbits & 7)
      put(0, 1);
    return *this;
  }
  // A byte-aligned 32-bit start code.
  BitWriter &code(uint32_t start_code) {
    align();
    return put(start_code, 32);
  }
};

// A decoder state with both layer records, reading the base layer from an
// in-memory file holding the given bytes (or from a file on disk).
struct TestStream {
  DecoderState *state = nullptr;
  int fd = -1;

  explicit TestStream(const std::vector<uint8_t> &data) {
    fd = memfd_create("mpeg2-test", 0);
    size_t off = 0;
    while (off < data.size()) {
      ssize_t w = write(fd, data.data() + off, data.size() - off);
      if (w <= 0)
        break;
      off += (size_t)w;
    }
    lseek(fd, 0, SEEK_SET);
    init();
  }
  // Reads from a descriptor the caller made (a pipe, a socket); closed at the end.
  explicit TestStream(int descriptor) {
    fd = descriptor;
    init();
  }
  explicit TestStream(const std::string &path) {
    fd = open(path.c_str(), O_RDONLY);
    init();
  }
  ~TestStream() {
    if (fd >= 0)
      close(fd);
    _mpeg2_FREE(state->base_layer);
    _mpeg2_FREE(state->enhancement_layer);
    _mpeg2_FREE(state);
  }
  TestStream(const TestStream &) = delete;
  TestStream &operator=(const TestStream &) = delete;

  LayerInput *ld() const { return state->base_layer; }
  // Seeks the file back to byte 0 and resets the reader.
  void rewind() {
    lseek(fd, 0, SEEK_SET);
    initbits(state);
  }

 private:
  void init() {
    state = (DecoderState *)_mpeg2_MALLOC(sizeof(DecoderState));
    state->base_layer = (LayerInput *)_mpeg2_MALLOC(sizeof(LayerInput));
    state->enhancement_layer = (LayerInput *)_mpeg2_MALLOC(sizeof(LayerInput));
    state->layer = state->base_layer;
    state->base_layer->fd = fd;
    state->output_type = OUTPUT_RGB;
    initbits(state);
  }
};

#endif
