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

// ---------------------------------------------------------------------------
// The same transform on SSE2, eight rows (then eight columns) at a time in
// 32-bit lanes. Each pass is the staged computation above with the first
// stage's multiplications paired up (W1 b1 + W7 b7 and the like, which is
// what the stages add up to) so that pmaddwd computes them exactly. The
// rounded product (181 v + 128) >> 8 is split at bit 8 so that nothing leaves
// 32 bits: with 16-bit inputs every value of both passes then equals the
// wide computation. A block whose row pass gives a value outside 16 bits is
// handed to the plain transform, which decides what such values become.

#if defined(__SSE2__)
#include <emmintrin.h>

namespace {

inline void transpose8(__m128i r[8]) {
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

inline __m128i pair(int a, int b) {
  return _mm_set1_epi32((int)(((uint32_t)(uint16_t)b << 16) | (uint16_t)a));
}

// (181 v + 128) >> 8 for any 32-bit v whose result fits: v = 256 q + r.
inline __m128i mul181(__m128i v) {
  const __m128i q = _mm_srai_epi32(v, 8);
  const __m128i r = _mm_and_si128(v, _mm_set1_epi32(255));
  __m128i q181 = _mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(q, 7), _mm_slli_epi32(q, 5)),
                               _mm_add_epi32(_mm_slli_epi32(q, 4), _mm_slli_epi32(q, 2)));
  q181 = _mm_add_epi32(q181, q);
  const __m128i r181 = _mm_mullo_epi16(r, _mm_set1_epi32(181));  // r * 181 < 65536
  return _mm_add_epi32(q181, _mm_srli_epi32(_mm_add_epi32(r181, _mm_set1_epi32(128)), 8));
}

// One pass over four transforms held in 32-bit lanes: p04, p17, p53 and p26
// are the interleaved pairs (b0, b4), (b1, b7), (b5, b3), (b2, b6). COL
// selects the column pass's scaling and rounding. The eight results are left
// unshifted (before the final >> 8 or >> 14) in o[].
template <bool COL>
inline void pass4(__m128i p04, __m128i p17, __m128i p53, __m128i p26, __m128i o[8]) {
  const int s = COL ? 256 : 2048;
  const __m128i bias = _mm_set1_epi32(COL ? 8192 : 128);
  __m128i x8 = _mm_add_epi32(_mm_madd_epi16(p04, pair(s, s)), bias);
  __m128i x0 = _mm_add_epi32(_mm_madd_epi16(p04, pair(s, -s)), bias);
  __m128i x4 = _mm_madd_epi16(p17, pair(W1, W7));
  __m128i x5 = _mm_madd_epi16(p17, pair(W7, -W1));
  __m128i x6 = _mm_madd_epi16(p53, pair(W5, W3));
  __m128i x7 = _mm_madd_epi16(p53, pair(W3, -W5));
  __m128i x2 = _mm_madd_epi16(p26, pair(W6, -W2));
  __m128i x3 = _mm_madd_epi16(p26, pair(W2, W6));
  if (COL) {
    const __m128i four = _mm_set1_epi32(4);
    x4 = _mm_srai_epi32(_mm_add_epi32(x4, four), 3);
    x5 = _mm_srai_epi32(_mm_add_epi32(x5, four), 3);
    x6 = _mm_srai_epi32(_mm_add_epi32(x6, four), 3);
    x7 = _mm_srai_epi32(_mm_add_epi32(x7, four), 3);
    x2 = _mm_srai_epi32(_mm_add_epi32(x2, four), 3);
    x3 = _mm_srai_epi32(_mm_add_epi32(x3, four), 3);
  }
  // second stage (its first half is in x8 and x0 already)
  __m128i x1 = _mm_add_epi32(x4, x6);
  x4 = _mm_sub_epi32(x4, x6);
  x6 = _mm_add_epi32(x5, x7);
  x5 = _mm_sub_epi32(x5, x7);
  // third stage
  x7 = _mm_add_epi32(x8, x3);
  x8 = _mm_sub_epi32(x8, x3);
  x3 = _mm_add_epi32(x0, x2);
  x0 = _mm_sub_epi32(x0, x2);
  x2 = mul181(_mm_add_epi32(x4, x5));
  x4 = mul181(_mm_sub_epi32(x4, x5));
  // fourth stage
  o[0] = _mm_add_epi32(x7, x1);
  o[1] = _mm_add_epi32(x3, x2);
  o[2] = _mm_add_epi32(x0, x4);
  o[3] = _mm_add_epi32(x8, x6);
  o[4] = _mm_sub_epi32(x8, x6);
  o[5] = _mm_sub_epi32(x0, x4);
  o[6] = _mm_sub_epi32(x3, x2);
  o[7] = _mm_sub_epi32(x7, x1);
}

// A pass over eight transforms whose inputs are v[k] (value k of each); the
// results, shifted by SHIFT, come back in v[k] as 16-bit values. Returns
// false when a result does not fit 16 bits (v is then unspecified).
template <bool COL, int SHIFT>
inline bool pass8(__m128i v[8]) {
  __m128i lo[8], hi[8];
  pass4<COL>(_mm_unpacklo_epi16(v[0], v[4]), _mm_unpacklo_epi16(v[1], v[7]),
             _mm_unpacklo_epi16(v[5], v[3]), _mm_unpacklo_epi16(v[2], v[6]), lo);
  pass4<COL>(_mm_unpackhi_epi16(v[0], v[4]), _mm_unpackhi_epi16(v[1], v[7]),
             _mm_unpackhi_epi16(v[5], v[3]), _mm_unpackhi_epi16(v[2], v[6]), hi);
  __m128i wide = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi32(0x8000);
  for (int k = 0; k < 8; k++) {
    lo[k] = _mm_srai_epi32(lo[k], SHIFT);
    hi[k] = _mm_srai_epi32(hi[k], SHIFT);
    if (!COL)
      wide = _mm_or_si128(wide, _mm_or_si128(_mm_srli_epi32(_mm_add_epi32(lo[k], half), 16),
                                             _mm_srli_epi32(_mm_add_epi32(hi[k], half), 16)));
    v[k] = _mm_packs_epi32(lo[k], hi[k]);
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi32(wide, _mm_setzero_si128())) == 0xFFFF;
}

}  // namespace

void idct_sse2(int16_t *block) {
  __m128i r[8];
  for (int i = 0; i < 8; i++)
    r[i] = _mm_loadu_si128((const __m128i *)(block + 8 * i));

  // A block with nothing but its DC value: every result is the same.
  __m128i ac = _mm_andnot_si128(_mm_cvtsi32_si128(0xFFFF), r[0]);
  for (int i = 1; i < 8; i++)
    ac = _mm_or_si128(ac, r[i]);
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(ac, _mm_setzero_si128())) == 0xFFFF &&
      block[0] >= -4096 && block[0] < 4096) {
    int v = (block[0] * 8 + 32) >> 6;
    v = v < -256 ? -256 : (v > 255 ? 255 : v);
    const __m128i all = _mm_set1_epi16((int16_t)v);
    for (int i = 0; i < 8; i++)
      _mm_storeu_si128((__m128i *)(block + 8 * i), all);
    return;
  }

  __m128i v[8] = {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]};
  transpose8(v);  // v[k]: value k of every row
  if (!pass8<false, 8>(v)) {
    idct(block);
    return;
  }
  // v[k] holds column k of the row pass's results; the column pass wants
  // row k of them, eight columns side by side.
  transpose8(v);
  pass8<true, 14>(v);
  const __m128i lo = _mm_set1_epi16(-256), hi = _mm_set1_epi16(255);
  for (int i = 0; i < 8; i++)
    _mm_storeu_si128((__m128i *)(block + 8 * i), _mm_min_epi16(_mm_max_epi16(v[i], lo), hi));
}

#else

void idct_sse2(int16_t *block) {
  idct(block);
}

#endif
