// Shared scaffolding of the decoder fuzz targets: a decoder state whose base
// layer reads the fuzz input from an in-memory file.
#ifndef TESTS_FUZZ_FUZZ_INPUT_H
#define TESTS_FUZZ_FUZZ_INPUT_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "decoder.h"
#include "getbits.h"

struct FuzzInput {
  DecoderState *state = nullptr;
  int fd = -1;

  FuzzInput(const uint8_t *data, size_t size) {
    static int memfd = -1;
    if (memfd < 0)
      memfd = memfd_create("mpeg2-fuzz", 0);
    fd = memfd;
    if (ftruncate(fd, 0) != 0)
      size = 0;  // nothing to read: the input reads as an empty stream
    size_t off = 0;
    while (off < size) {
      ssize_t w = pwrite(fd, data + off, size - off, (off_t)off);
      if (w <= 0)
        break;
      off += (size_t)w;
    }
    lseek(fd, 0, SEEK_SET);
    state = (DecoderState *)_mpeg2_MALLOC(sizeof(DecoderState));
    state->base_layer = (LayerInput *)_mpeg2_MALLOC(sizeof(LayerInput));
    state->enhancement_layer = (LayerInput *)_mpeg2_MALLOC(sizeof(LayerInput));
    state->layer = state->base_layer;
    state->base_layer->fd = fd;
    state->output_type = OUTPUT_RGB;
    initbits(state);
  }
  ~FuzzInput() {
    _mpeg2_FREE(state->base_layer);
    _mpeg2_FREE(state->enhancement_layer);
    _mpeg2_FREE(state);
  }
  FuzzInput(const FuzzInput &) = delete;
  FuzzInput &operator=(const FuzzInput &) = delete;
};

#endif
