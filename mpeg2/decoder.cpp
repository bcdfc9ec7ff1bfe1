// Shared decoder routines (allocation, messages, bit traces) and the
// process-wide tables that several decoding stages read.
#include "decoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

unsigned char _mpeg2_cliptab[1024];
unsigned char *_mpeg2_clip = nullptr;

void _mpeg2_init_clip() {
  if (_mpeg2_clip != nullptr)
    return;
  for (int i = -384; i < 640; i++)
    _mpeg2_cliptab[i + 384] = (unsigned char)(i < 0 ? 0 : (i > 255 ? 255 : i));
  _mpeg2_clip = _mpeg2_cliptab + 384;
}

const unsigned char _mpeg2_zig_zag_scan[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

const unsigned char _mpeg2_alternate_scan[64] = {
    0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49,
    41, 33, 26, 18, 3,  11, 4,  12, 19, 27, 34, 42, 50, 58, 35, 43,
    51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44, 52, 60, 37, 45,
    53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};

const unsigned char _mpeg2_default_intra_quantizer_matrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34,
    16, 16, 22, 24, 27, 29, 34, 37,
    19, 22, 26, 27, 29, 34, 34, 38,
    22, 22, 26, 27, 29, 34, 37, 40,
    22, 26, 27, 29, 32, 35, 40, 48,
    26, 27, 29, 32, 35, 40, 48, 58,
    26, 27, 29, 34, 38, 46, 56, 69,
    27, 29, 35, 38, 46, 56, 69, 83};

const unsigned char _mpeg2_non_linear_mquant_table[32] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18,  20,  22,
    24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

void *_mpeg2_MALLOC(int size) {
  if (size < 0)
    return nullptr;
  // calloc never hands out an overlapping zero-size block; ask for at least one byte
  // so that a successful request is never mistaken for a failure.
  return std::calloc(1, size > 0 ? (size_t)size : 1);
}

void _mpeg2_FREE(void *ptr) {
  std::free(ptr);
}

void error(const char *text) {
  std::fputs(text, stderr);
}

void printbits(int code, int length, int count) {
  for (int i = 0; i < count; i++) {
    int bit = length - 1 - i;
    int v = (bit >= 0 && bit < 32) ? ((unsigned int)code >> bit) & 1 : 0;
    std::printf("%d", v);
  }
}
