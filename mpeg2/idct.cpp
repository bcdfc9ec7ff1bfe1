// Fast integer 8x8 inverse DCT: a row pass that leaves three fraction bits,
// a column pass that removes them, DC-only shortcuts for both, and a final
// clip of every result to -256..255 through a table.
//
// The row pass results are kept in 32 bits between the passes: with
// coefficients near the ends of -2048..2047 they exceed 16 bits. Intermediate
// values are held in 64 bits: for every block a valid stream can produce they
// equal the 32-bit computation exactly, and extreme blocks from a corrupt
// stream cannot overflow.
#include "idct.h"

namespace {

constexpr int W1 = 2841;  // 2048 * sqrt(2) * cos(1 * pi / 16)
constexpr int W2 = 2676;  // 2048 * sqrt(2) * cos(2 * pi / 16)
constexpr int W3 = 2408;  // 2048 * sqrt(2) * cos(3 * pi / 16)
constexpr int W5 = 1609;  // 2048 * sqrt(2) * cos(5 * pi / 16)
constexpr int W6 = 1108;  // 2048 * sqrt(2) * cos(6 * pi / 16)
constexpr int W7 = 565;   // 2048 * sqrt(2) * cos(7 * pi / 16)

int16_t iclip[1024];
int16_t *iclp = nullptr;

// Clip through the table; indices beyond the table clamp like those inside.
inline int16_t clip(int64_t i) {
  if (i < -512)
    i = -512;
  else if (i > 511)
    i = 511;
  return iclp[i];
}

}  // namespace

void init_idct() {
  iclp = iclip + 512;
  for (int i = -512; i < 512; i++)
    iclp[i] = (int16_t)(i < -256 ? -256 : (i > 255 ? 255 : i));
}

void idctrow(int32_t *blk) {
  int64_t x0, x1, x2, x3, x4, x5, x6, x7, x8;

  x1 = (int64_t)blk[4] * 2048;
  x2 = blk[6];
  x3 = blk[2];
  x4 = blk[1];
  x5 = blk[7];
  x6 = blk[5];
  x7 = blk[3];
  if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
    int32_t v = blk[0] * 8;
    for (int i = 0; i < 8; i++)
      blk[i] = v;
    return;
  }
  x0 = (int64_t)blk[0] * 2048 + 128;

  // first stage
  x8 = W7 * (x4 + x5);
  x4 = x8 + (W1 - W7) * x4;
  x5 = x8 - (W1 + W7) * x5;
  x8 = W3 * (x6 + x7);
  x6 = x8 - (W3 - W5) * x6;
  x7 = x8 - (W3 + W5) * x7;

  // second stage
  x8 = x0 + x1;
  x0 -= x1;
  x1 = W6 * (x3 + x2);
  x2 = x1 - (W2 + W6) * x2;
  x3 = x1 + (W2 - W6) * x3;
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;

  // third stage
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  x2 = (181 * (x4 + x5) + 128) >> 8;
  x4 = (181 * (x4 - x5) + 128) >> 8;

  // fourth stage
  blk[0] = (int32_t)((x7 + x1) >> 8);
  blk[1] = (int32_t)((x3 + x2) >> 8);
  blk[2] = (int32_t)((x0 + x4) >> 8);
  blk[3] = (int32_t)((x8 + x6) >> 8);
  blk[4] = (int32_t)((x8 - x6) >> 8);
  blk[5] = (int32_t)((x0 - x4) >> 8);
  blk[6] = (int32_t)((x3 - x2) >> 8);
  blk[7] = (int32_t)((x7 - x1) >> 8);
}

void idctcol(const int32_t *blk, int16_t *out) {
  int64_t x0, x1, x2, x3, x4, x5, x6, x7, x8;

  x1 = (int64_t)blk[8 * 4] * 256;
  x2 = blk[8 * 6];
  x3 = blk[8 * 2];
  x4 = blk[8 * 1];
  x5 = blk[8 * 7];
  x6 = blk[8 * 5];
  x7 = blk[8 * 3];
  if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
    int16_t v = clip(((int64_t)blk[0] + 32) >> 6);
    for (int i = 0; i < 8; i++)
      out[8 * i] = v;
    return;
  }
  x0 = (int64_t)blk[0] * 256 + 8192;

  // first stage
  x8 = W7 * (x4 + x5) + 4;
  x4 = (x8 + (W1 - W7) * x4) >> 3;
  x5 = (x8 - (W1 + W7) * x5) >> 3;
  x8 = W3 * (x6 + x7) + 4;
  x6 = (x8 - (W3 - W5) * x6) >> 3;
  x7 = (x8 - (W3 + W5) * x7) >> 3;

  // second stage
  x8 = x0 + x1;
  x0 -= x1;
  x1 = W6 * (x3 + x2) + 4;
  x2 = (x1 - (W2 + W6) * x2) >> 3;
  x3 = (x1 + (W2 - W6) * x3) >> 3;
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;

  // third stage
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  x2 = (181 * (x4 + x5) + 128) >> 8;
  x4 = (181 * (x4 - x5) + 128) >> 8;

  // fourth stage
  out[8 * 0] = clip((x7 + x1) >> 14);
  out[8 * 1] = clip((x3 + x2) >> 14);
  out[8 * 2] = clip((x0 + x4) >> 14);
  out[8 * 3] = clip((x8 + x6) >> 14);
  out[8 * 4] = clip((x8 - x6) >> 14);
  out[8 * 5] = clip((x0 - x4) >> 14);
  out[8 * 6] = clip((x3 - x2) >> 14);
  out[8 * 7] = clip((x7 - x1) >> 14);
}

void idct(int16_t *block) {
  if (iclp == nullptr)
    init_idct();
  int32_t rows[64];
  for (int i = 0; i < 64; i++)
    rows[i] = block[i];
  for (int i = 0; i < 8; i++)
    idctrow(rows + 8 * i);
  for (int i = 0; i < 8; i++)
    idctcol(rows + i, block + i);
}
