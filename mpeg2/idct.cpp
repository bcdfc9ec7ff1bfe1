// Fast integer 8x8 inverse DCT: a row pass that leaves three fraction bits,
// a column pass that removes them, DC-only shortcuts for both, and a final
// clip of every result to -256..255 through a table; then the same transform
// on SSE2 and AVX2 vectors, and on AVX-512 vectors two blocks at a time.
//
// The row pass results are kept in 32 bits between the passes: with
// coefficients near the ends of -2048..2047 they exceed 16 bits. Intermediate
// values are held in 64 bits: for every block a valid stream can produce they
// equal the 32-bit computation exactly, and extreme blocks from a corrupt
// stream cannot overflow.
#include "idct.h"
#include "store.h"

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

// Every result of a block with nothing but its DC value.
inline int16_t dc_only_result(int dc) {
  const int v = (dc * 8 + 32) >> 6;
  return (int16_t)(v < -256 ? -256 : (v > 255 ? 255 : v));
}

// Pre-shift odd parts of the column pass for the mismatch value m = -1, 0, 1
// (index m + 1) in row 7: odd_part[m + 1][k][j] for output row k, column j.
alignas(32) int32_t odd_part[3][8][8];

int64_t round181(int64_t v) {
  return (181 * v + 128) >> 8;
}

void init_odd_part() {
  for (int m = -1; m <= 1; m++) {
    int32_t row7[8] = {0, 0, 0, 0, 0, 0, 0, m};
    idctrow(row7);
    for (int j = 0; j < 8; j++) {
      // The column's first stage with nothing but b7: its x4 and x5.
      const int64_t a = ((int64_t)W7 * row7[j] + 4) >> 3;
      const int64_t c = (-(int64_t)W1 * row7[j] + 4) >> 3;
      const int64_t m1 = round181(a + c), m2 = round181(a - c);
      const int64_t k[8] = {a, m1, m2, c, -c, -m2, -m1, -a};
      for (int i = 0; i < 8; i++)
        odd_part[m + 1][i][j] = (int32_t)k[i];
    }
  }
}

}  // namespace

void init_idct() {
  init_odd_part();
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

// The 16-bit pair (a, b) as one 32-bit lane, a in the low half.
constexpr uint32_t pair_bits(int a, int b) {
  return ((uint32_t)(uint16_t)b << 16) | (uint16_t)a;
}

// The row pass of a single row with its eight outputs side by side: lane j
// adds up the pairs (b0, b4), (b1, b5), (b2, b6), (b3, b7) with the weights
// first_row_weights[pair][j]. Output j is (even_j + odd_j) >> 8 with the
// even part from pairs 0 and 2 (plus 128) and the odd part from pairs 1 and
// 3; outputs 1, 6 and 2, 5 take their odd part through the rounded product
// with 181, added in 1 and 2, subtracted in 6 and 5.
constexpr int S = 2048;
alignas(32) constexpr uint32_t first_row_weights[4][8] = {
    {pair_bits(S, S), pair_bits(S, -S), pair_bits(S, -S), pair_bits(S, S),  //
     pair_bits(S, S), pair_bits(S, -S), pair_bits(S, -S), pair_bits(S, S)},
    {pair_bits(W1, W5), pair_bits(W1 + W7, -W5 - W3), pair_bits(W1 - W7, W3 - W5),
     pair_bits(W7, W3), pair_bits(-W7, -W3), pair_bits(W1 - W7, W3 - W5),
     pair_bits(W1 + W7, -W5 - W3), pair_bits(-W1, -W5)},
    {pair_bits(W2, W6), pair_bits(W6, -W2), pair_bits(-W6, W2), pair_bits(-W2, -W6),
     pair_bits(-W2, -W6), pair_bits(-W6, W2), pair_bits(W6, -W2), pair_bits(W2, W6)},
    {pair_bits(W3, W7), pair_bits(W5 - W3, W7 - W1), pair_bits(-W3 - W5, W1 + W7),
     pair_bits(-W5, -W1), pair_bits(W5, W1), pair_bits(-W3 - W5, W1 + W7),
     pair_bits(W5 - W3, W7 - W1), pair_bits(-W3, -W7)},
};

inline __m128i pair(int a, int b) {
  return _mm_set1_epi32((int)pair_bits(a, b));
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

// The columns of a block whose values other than coefficient 63 lie in the
// first row, with coefficient 63 in -1..1 (see the AVX2 form below), from
// e = 256 f + 8192 (f: the first row's results, columns 0..3 and 4..7).
void first_row_columns_sse2(int16_t *block, __m128i e0, __m128i e1, int m) {
  const int32_t(*t)[8] = odd_part[m + 1];
  const __m128i lo = _mm_set1_epi16(-256), hi = _mm_set1_epi16(255);
  for (int k = 0; k < 8; k++) {
    const __m128i a = _mm_srai_epi32(_mm_add_epi32(e0, _mm_load_si128((const __m128i *)t[k])), 14);
    const __m128i b =
        _mm_srai_epi32(_mm_add_epi32(e1, _mm_load_si128((const __m128i *)(t[k] + 4))), 14);
    _mm_storeu_si128((__m128i *)(block + 8 * k),
                     _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(a, b), lo), hi));
  }
}

// Such a block in two halves.
void idct_first_row_sse2(int16_t *block, __m128i row, int m) {
  const __m128i all = _mm_unpacklo_epi16(row, _mm_srli_si128(row, 8));
  const __m128i p04 = _mm_shuffle_epi32(all, 0x00), p15 = _mm_shuffle_epi32(all, 0x55);
  const __m128i p26 = _mm_shuffle_epi32(all, 0xAA), p37 = _mm_shuffle_epi32(all, 0xFF);
  const __m128i *w = (const __m128i *)first_row_weights;
  // Lanes 1 and 2 of each half take the rounded product, negated in the
  // second half (outputs 5 and 6).
  const __m128i sel = _mm_setr_epi32(0, -1, -1, 0);
  __m128i e[2];
  for (int h = 0; h < 2; h++) {
    const __m128i even = _mm_add_epi32(
        _mm_add_epi32(_mm_madd_epi16(p04, _mm_load_si128(w + h)),
                      _mm_madd_epi16(p26, _mm_load_si128(w + 4 + h))),
        _mm_set1_epi32(128));
    const __m128i odd = _mm_add_epi32(_mm_madd_epi16(p15, _mm_load_si128(w + 2 + h)),
                                      _mm_madd_epi16(p37, _mm_load_si128(w + 6 + h)));
    __m128i r = mul181(odd);
    if (h)
      r = _mm_sub_epi32(_mm_setzero_si128(), r);
    const __m128i f = _mm_srai_epi32(
        _mm_add_epi32(even, _mm_or_si128(_mm_and_si128(sel, r), _mm_andnot_si128(sel, odd))), 8);
    e[h] = _mm_add_epi32(_mm_slli_epi32(f, 8), _mm_set1_epi32(8192));
  }
  first_row_columns_sse2(block, e[0], e[1], m);
}

}  // namespace

// ---------------------------------------------------------------------------
// The AVX2 form: each pass runs the eight transforms side by side in one
// register per value, so the pass's arithmetic is done once. The row pass
// takes the pairs (b0, b4), (b1, b7), (b5, b3), (b2, b6) of every row,
// gathered by a byte shuffle per row and a 32-bit transpose; its results come
// back with the rows in the lane order 0 2 4 6 | 1 3 5 7, which puts the
// column pass's pairs (rows 0 and 4, 2 and 6) in the low half and (1 and 7,
// 5 and 3) in the high half of each register once packed to 16 bits.
//
// Many blocks of inter pictures (a quarter to nearly half) have values in
// their first row only, apart from coefficient 63 (the mismatch bit, -1, 0 or
// 1). Their row pass leaves the first row's results f and, in the last row,
// the fixed results g of (0, ..., 0, m); column j is then the transform of
// (f_j, 0, 0, 0, 0, 0, 0, g_j), whose output k is
// (256 f_j + 8192 + odd_part[m + 1][k][j]) >> 14. Both forms take them so.

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define IDCT_AVX2 __attribute__((target("avx2")))

namespace {

IDCT_AVX2 inline __m256i pair8(int a, int b) {
  return _mm256_set1_epi32((int)pair_bits(a, b));
}

// (181 v + 128) >> 8 exactly, v = 256 q + r: 181 q fits 32 bits for every
// value a pass produces from 16-bit inputs, and 181 r + 128 fits 16.
IDCT_AVX2 inline __m256i mul181_avx2(__m256i v) {
  const __m256i q = _mm256_mullo_epi32(_mm256_srai_epi32(v, 8), _mm256_set1_epi32(181));
  const __m256i r = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(255)),
                                       _mm256_set1_epi32(181));
  return _mm256_add_epi32(q, _mm256_srli_epi32(_mm256_add_epi32(r, _mm256_set1_epi32(128)), 8));
}

// pass4 on eight transforms at once.
template <bool COL>
IDCT_AVX2 inline void pass8_avx2(__m256i p04, __m256i p17, __m256i p53, __m256i p26,
                                 __m256i o[8]) {
  const int s = COL ? 256 : 2048;
  const __m256i bias = _mm256_set1_epi32(COL ? 8192 : 128);
  __m256i x8 = _mm256_add_epi32(_mm256_madd_epi16(p04, pair8(s, s)), bias);
  __m256i x0 = _mm256_add_epi32(_mm256_madd_epi16(p04, pair8(s, -s)), bias);
  __m256i x4 = _mm256_madd_epi16(p17, pair8(W1, W7));
  __m256i x5 = _mm256_madd_epi16(p17, pair8(W7, -W1));
  __m256i x6 = _mm256_madd_epi16(p53, pair8(W5, W3));
  __m256i x7 = _mm256_madd_epi16(p53, pair8(W3, -W5));
  __m256i x2 = _mm256_madd_epi16(p26, pair8(W6, -W2));
  __m256i x3 = _mm256_madd_epi16(p26, pair8(W2, W6));
  if (COL) {
    const __m256i four = _mm256_set1_epi32(4);
    x4 = _mm256_srai_epi32(_mm256_add_epi32(x4, four), 3);
    x5 = _mm256_srai_epi32(_mm256_add_epi32(x5, four), 3);
    x6 = _mm256_srai_epi32(_mm256_add_epi32(x6, four), 3);
    x7 = _mm256_srai_epi32(_mm256_add_epi32(x7, four), 3);
    x2 = _mm256_srai_epi32(_mm256_add_epi32(x2, four), 3);
    x3 = _mm256_srai_epi32(_mm256_add_epi32(x3, four), 3);
  }
  __m256i x1 = _mm256_add_epi32(x4, x6);
  x4 = _mm256_sub_epi32(x4, x6);
  x6 = _mm256_add_epi32(x5, x7);
  x5 = _mm256_sub_epi32(x5, x7);
  x7 = _mm256_add_epi32(x8, x3);
  x8 = _mm256_sub_epi32(x8, x3);
  x3 = _mm256_add_epi32(x0, x2);
  x0 = _mm256_sub_epi32(x0, x2);
  x2 = mul181_avx2(_mm256_add_epi32(x4, x5));
  x4 = mul181_avx2(_mm256_sub_epi32(x4, x5));
  o[0] = _mm256_add_epi32(x7, x1);
  o[1] = _mm256_add_epi32(x3, x2);
  o[2] = _mm256_add_epi32(x0, x4);
  o[3] = _mm256_add_epi32(x8, x6);
  o[4] = _mm256_sub_epi32(x8, x6);
  o[5] = _mm256_sub_epi32(x0, x4);
  o[6] = _mm256_sub_epi32(x3, x2);
  o[7] = _mm256_sub_epi32(x7, x1);
}

// Writes rows 2i and 2i + 1 from their pre-shift values (columns in natural
// lane order), shifted by 14 and clipped.
IDCT_AVX2 inline void store_rows(int16_t *dst, __m256i a, __m256i b) {
  __m256i w = _mm256_packs_epi32(_mm256_srai_epi32(a, 14), _mm256_srai_epi32(b, 14));
  w = _mm256_permute4x64_epi64(w, 0xD8);
  w = _mm256_min_epi16(_mm256_max_epi16(w, _mm256_set1_epi16(-256)), _mm256_set1_epi16(255));
  _mm256_storeu_si256((__m256i *)dst, w);
}

// The columns of a first-row block from e = 256 f + 8192 (f: the first
// row's results, one per lane).
IDCT_AVX2 inline void first_row_columns_avx2(int16_t *block, __m256i e, int m) {
  const int32_t(*t)[8] = odd_part[m + 1];
  for (int k = 0; k < 8; k += 2)
    store_rows(block + 8 * k, _mm256_add_epi32(e, _mm256_load_si256((const __m256i *)t[k])),
               _mm256_add_epi32(e, _mm256_load_si256((const __m256i *)t[k + 1])));
}

// A block whose values other than coefficient 63 lie in the first row, with
// coefficient 63 in -1..1: the row pass of the first row, all eight outputs
// side by side, then every column from the table.
IDCT_AVX2 void idct_first_row_avx2(int16_t *block, __m128i row, int m) {
  const __m256i all = _mm256_broadcastsi128_si256(_mm_unpacklo_epi16(row, _mm_srli_si128(row, 8)));
  const __m256i *w = (const __m256i *)first_row_weights;
  const __m256i p04 = _mm256_shuffle_epi32(all, 0x00), p15 = _mm256_shuffle_epi32(all, 0x55);
  const __m256i p26 = _mm256_shuffle_epi32(all, 0xAA), p37 = _mm256_shuffle_epi32(all, 0xFF);
  const __m256i even = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(p04, _mm256_load_si256(w)),
                       _mm256_madd_epi16(p26, _mm256_load_si256(w + 2))),
      _mm256_set1_epi32(128));
  const __m256i odd = _mm256_add_epi32(_mm256_madd_epi16(p15, _mm256_load_si256(w + 1)),
                                       _mm256_madd_epi16(p37, _mm256_load_si256(w + 3)));
  __m256i rounded = _mm256_blend_epi32(odd, mul181_avx2(odd), 0x66);
  rounded = _mm256_sign_epi32(rounded, _mm256_setr_epi32(1, 1, 1, 1, 1, -1, -1, 1));
  // The first row's results (scaled by 8, 32 bits), then the columns.
  const __m256i f = _mm256_srai_epi32(_mm256_add_epi32(even, rounded), 8);
  first_row_columns_avx2(block, _mm256_add_epi32(_mm256_slli_epi32(f, 8), _mm256_set1_epi32(8192)),
                         m);
}

// The blocks the shortcuts take (values in the first row only, apart from
// coefficient 63 in -1..1), transformed; false for every other block, which
// is left as it is.
IDCT_AVX2 inline bool idct_shortcut_avx2(int16_t *block) {
  const __m256i r01 = _mm256_loadu_si256((const __m256i *)block);
  const __m256i r23 = _mm256_loadu_si256((const __m256i *)(block + 16));
  const __m256i r45 = _mm256_loadu_si256((const __m256i *)(block + 32));
  const __m256i r67 = _mm256_loadu_si256((const __m256i *)(block + 48));

  // Nothing outside the first row but coefficient 63?
  __m256i rest = _mm256_or_si256(r23, r45);
  rest = _mm256_or_si256(rest, _mm256_and_si256(r67, _mm256_setr_epi16(-1, -1, -1, -1, -1, -1, -1,
                                                                         -1, -1, -1, -1, -1, -1,
                                                                         -1, -1, 0)));
  rest = _mm256_or_si256(rest, _mm256_permute2x128_si256(r01, r01, 0x81));
  if (_mm256_testz_si256(rest, rest)) {
    const int m = block[63];
    const __m128i row = _mm256_castsi256_si128(r01);
    if (m >= -1 && m <= 1) {
      if (!_mm_testz_si128(row, _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1))) {
        idct_first_row_avx2(block, row, m);
        return true;
      }
      if (m == 0) {
        // DC only: every result is the same.
        const __m256i flat = _mm256_set1_epi16(dc_only_result(block[0]));
        for (int i = 0; i < 64; i += 16)
          _mm256_storeu_si256((__m256i *)(block + i), flat);
        return true;
      }
      // DC and the mismatch bit: the first row's results are all 8 DC.
      first_row_columns_avx2(block, _mm256_set1_epi32(2048 * block[0] + 8192), m);
      return true;
    }
  }
  return false;
}

// Any block, by both passes.
IDCT_AVX2 inline void idct_full_avx2(int16_t *block) {
  __m256i r01 = _mm256_loadu_si256((const __m256i *)block);
  __m256i r23 = _mm256_loadu_si256((const __m256i *)(block + 16));
  __m256i r45 = _mm256_loadu_si256((const __m256i *)(block + 32));
  __m256i r67 = _mm256_loadu_si256((const __m256i *)(block + 48));

  // Row pass: the pairs of every row, rows in lanes 0 2 4 6 | 1 3 5 7.
  const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 14, 15, 10, 11, 6, 7, 4, 5, 12, 13,
                                         0, 1, 8, 9, 2, 3, 14, 15, 10, 11, 6, 7, 4, 5, 12, 13);
  r01 = _mm256_shuffle_epi8(r01, order);
  r23 = _mm256_shuffle_epi8(r23, order);
  r45 = _mm256_shuffle_epi8(r45, order);
  r67 = _mm256_shuffle_epi8(r67, order);
  const __m256i u0 = _mm256_unpacklo_epi32(r01, r23), u1 = _mm256_unpackhi_epi32(r01, r23);
  const __m256i u2 = _mm256_unpacklo_epi32(r45, r67), u3 = _mm256_unpackhi_epi32(r45, r67);
  __m256i o[8];
  pass8_avx2<false>(_mm256_unpacklo_epi64(u0, u2), _mm256_unpackhi_epi64(u0, u2),
                    _mm256_unpacklo_epi64(u1, u3), _mm256_unpackhi_epi64(u1, u3), o);
  __m256i k01 = _mm256_packs_epi32(_mm256_srai_epi32(o[0], 8), _mm256_srai_epi32(o[1], 8));
  __m256i k23 = _mm256_packs_epi32(_mm256_srai_epi32(o[2], 8), _mm256_srai_epi32(o[3], 8));
  __m256i k45 = _mm256_packs_epi32(_mm256_srai_epi32(o[4], 8), _mm256_srai_epi32(o[5], 8));
  __m256i k67 = _mm256_packs_epi32(_mm256_srai_epi32(o[6], 8), _mm256_srai_epi32(o[7], 8));
  // A result at either end of 16 bits may have been saturated: such blocks
  // go through the plain transform.
  const __m256i hi = _mm256_max_epi16(_mm256_max_epi16(k01, k23), _mm256_max_epi16(k45, k67));
  const __m256i lo = _mm256_min_epi16(_mm256_min_epi16(k01, k23), _mm256_min_epi16(k45, k67));
  const __m256i ends = _mm256_or_si256(_mm256_cmpeq_epi16(hi, _mm256_set1_epi16(32767)),
                                       _mm256_cmpeq_epi16(lo, _mm256_set1_epi16(-32768)));
  if (!_mm256_testz_si256(ends, ends)) {
    idct(block);
    return;
  }
  // kAB holds columns A and B: low half rows 0 2 4 6, high half 1 3 5 7.
  // Pair them up as (0, 4), (2, 6) and (1, 7), (5, 3).
  const __m256i pairs = _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15,
                                         0, 1, 6, 7, 4, 5, 2, 3, 8, 9, 14, 15, 12, 13, 10, 11);
  k01 = _mm256_shuffle_epi8(k01, pairs);
  k23 = _mm256_shuffle_epi8(k23, pairs);
  k45 = _mm256_shuffle_epi8(k45, pairs);
  k67 = _mm256_shuffle_epi8(k67, pairs);
  const __m256 a = _mm256_castsi256_ps(_mm256_permute2x128_si256(k01, k45, 0x20));
  const __m256 b = _mm256_castsi256_ps(_mm256_permute2x128_si256(k23, k67, 0x20));
  const __m256 c = _mm256_castsi256_ps(_mm256_permute2x128_si256(k01, k45, 0x31));
  const __m256 d = _mm256_castsi256_ps(_mm256_permute2x128_si256(k23, k67, 0x31));
  pass8_avx2<true>(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88)),
                   _mm256_castps_si256(_mm256_shuffle_ps(c, d, 0x88)),
                   _mm256_castps_si256(_mm256_shuffle_ps(c, d, 0xDD)),
                   _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xDD)), o);
  for (int k = 0; k < 8; k += 2)
    store_rows(block + 8 * k, o[k], o[k + 1]);
}

IDCT_AVX2 void idct_avx2(int16_t *block) {
  if (!idct_shortcut_avx2(block))
    idct_full_avx2(block);
}

// ---------------------------------------------------------------------------
// Two blocks at once in 512-bit vectors: the AVX2 form's passes with the rows
// (then the columns) of the first block in lanes 0..7 and those of the second
// in lanes 8..15. Word permutes gather each pass's pairs.

#define IDCT_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))

// GCC 12's AVX-512 header fills the unused operand of an unmasked shift or
// shuffle with a self-initialised variable, which its uninitialised-use
// warnings report at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

IDCT_AVX512 inline __m512i pair16(int a, int b) {
  return _mm512_set1_epi32((int)pair_bits(a, b));
}

IDCT_AVX512 inline __m512i mul181_avx512(__m512i v) {
  const __m512i q = _mm512_mullo_epi32(_mm512_srai_epi32(v, 8), _mm512_set1_epi32(181));
  const __m512i r = _mm512_mullo_epi16(_mm512_and_si512(v, _mm512_set1_epi32(255)),
                                       _mm512_set1_epi32(181));
  return _mm512_add_epi32(q, _mm512_srli_epi32(_mm512_add_epi32(r, _mm512_set1_epi32(128)), 8));
}

template <bool COL>
IDCT_AVX512 inline void pass16_avx512(__m512i p04, __m512i p17, __m512i p53, __m512i p26,
                                      __m512i o[8]) {
  const int s = COL ? 256 : 2048;
  const __m512i bias = _mm512_set1_epi32(COL ? 8192 : 128);
  __m512i x8 = _mm512_add_epi32(_mm512_madd_epi16(p04, pair16(s, s)), bias);
  __m512i x0 = _mm512_add_epi32(_mm512_madd_epi16(p04, pair16(s, -s)), bias);
  __m512i x4 = _mm512_madd_epi16(p17, pair16(W1, W7));
  __m512i x5 = _mm512_madd_epi16(p17, pair16(W7, -W1));
  __m512i x6 = _mm512_madd_epi16(p53, pair16(W5, W3));
  __m512i x7 = _mm512_madd_epi16(p53, pair16(W3, -W5));
  __m512i x2 = _mm512_madd_epi16(p26, pair16(W6, -W2));
  __m512i x3 = _mm512_madd_epi16(p26, pair16(W2, W6));
  if (COL) {
    const __m512i four = _mm512_set1_epi32(4);
    x4 = _mm512_srai_epi32(_mm512_add_epi32(x4, four), 3);
    x5 = _mm512_srai_epi32(_mm512_add_epi32(x5, four), 3);
    x6 = _mm512_srai_epi32(_mm512_add_epi32(x6, four), 3);
    x7 = _mm512_srai_epi32(_mm512_add_epi32(x7, four), 3);
    x2 = _mm512_srai_epi32(_mm512_add_epi32(x2, four), 3);
    x3 = _mm512_srai_epi32(_mm512_add_epi32(x3, four), 3);
  }
  __m512i x1 = _mm512_add_epi32(x4, x6);
  x4 = _mm512_sub_epi32(x4, x6);
  x6 = _mm512_add_epi32(x5, x7);
  x5 = _mm512_sub_epi32(x5, x7);
  x7 = _mm512_add_epi32(x8, x3);
  x8 = _mm512_sub_epi32(x8, x3);
  x3 = _mm512_add_epi32(x0, x2);
  x0 = _mm512_sub_epi32(x0, x2);
  x2 = mul181_avx512(_mm512_add_epi32(x4, x5));
  x4 = mul181_avx512(_mm512_sub_epi32(x4, x5));
  o[0] = _mm512_add_epi32(x7, x1);
  o[1] = _mm512_add_epi32(x3, x2);
  o[2] = _mm512_add_epi32(x0, x4);
  o[3] = _mm512_add_epi32(x8, x6);
  o[4] = _mm512_sub_epi32(x8, x6);
  o[5] = _mm512_sub_epi32(x0, x4);
  o[6] = _mm512_sub_epi32(x3, x2);
  o[7] = _mm512_sub_epi32(x7, x1);
}

// Word permutes of the pair transform. Row pass: from a block's 64 values
// (two registers), the pairs of values (a, b) of its eight rows in 32-bit
// lanes 0..7 and the pairs (c, d) in lanes 8..15, for (a, b, c, d) =
// (0, 4, 1, 7) and (5, 3, 2, 6).
struct PairIndex {
  alignas(64) int16_t w[32];
};

constexpr PairIndex row_pairs(int a, int b, int c, int d) {
  PairIndex p{};
  for (int r = 0; r < 8; r++) {
    p.w[2 * r] = (int16_t)(8 * r + a);
    p.w[2 * r + 1] = (int16_t)(8 * r + b);
    p.w[16 + 2 * r] = (int16_t)(8 * r + c);
    p.w[16 + 2 * r + 1] = (int16_t)(8 * r + d);
  }
  return p;
}

// Column pass: the row pass leaves, packed, value (block t, row r, column c)
// in register c / 2 of four at word 16 t + 8 (r / 4) + 4 (c % 2) + r % 4.
// Lane 8 t + c takes rows (r, s) of column c; one permute of the first two
// registers fills columns 0..3, the same permute of the last two 4..7.
constexpr PairIndex column_pairs(int r, int s) {
  PairIndex p{};
  for (int t = 0; t < 2; t++)
    for (int c = 0; c < 8; c++) {
      const int cc = c & 3;
      const int base = 32 * (cc >> 1) + 16 * t + 4 * (cc & 1);
      p.w[2 * (8 * t + c)] = (int16_t)(base + 8 * (r >> 2) + (r & 3));
      p.w[2 * (8 * t + c) + 1] = (int16_t)(base + 8 * (s >> 2) + (s & 3));
    }
  return p;
}

constexpr PairIndex pair_index[6] = {row_pairs(0, 4, 1, 7), row_pairs(5, 3, 2, 6),
                                     column_pairs(0, 4), column_pairs(1, 7),
                                     column_pairs(5, 3), column_pairs(2, 6)};

IDCT_AVX512 inline __m512i index_of(int k) {
  return _mm512_load_si512(pair_index[k].w);
}

IDCT_AVX512 inline __m512i column_input(__m512i k01, __m512i k23, __m512i k45, __m512i k67,
                                        int k) {
  const __m512i idx = index_of(k);
  return _mm512_mask_blend_epi16(0xFF00FF00u, _mm512_permutex2var_epi16(k01, idx, k23),
                                 _mm512_permutex2var_epi16(k45, idx, k67));
}

// Returns false (and leaves both blocks as they were) when a result of the
// row pass reaches either end of 16 bits.
IDCT_AVX512 bool idct_pair_avx512(int16_t *a, int16_t *b) {
  const __m512i a0 = _mm512_loadu_si512(a), a1 = _mm512_loadu_si512(a + 32);
  const __m512i b0 = _mm512_loadu_si512(b), b1 = _mm512_loadu_si512(b + 32);
  const __m512i a0417 = _mm512_permutex2var_epi16(a0, index_of(0), a1);
  const __m512i b0417 = _mm512_permutex2var_epi16(b0, index_of(0), b1);
  const __m512i a5326 = _mm512_permutex2var_epi16(a0, index_of(1), a1);
  const __m512i b5326 = _mm512_permutex2var_epi16(b0, index_of(1), b1);
  __m512i o[8];
  pass16_avx512<false>(_mm512_shuffle_i64x2(a0417, b0417, 0x44),
                       _mm512_shuffle_i64x2(a0417, b0417, 0xEE),
                       _mm512_shuffle_i64x2(a5326, b5326, 0x44),
                       _mm512_shuffle_i64x2(a5326, b5326, 0xEE), o);
  const __m512i k01 = _mm512_packs_epi32(_mm512_srai_epi32(o[0], 8), _mm512_srai_epi32(o[1], 8));
  const __m512i k23 = _mm512_packs_epi32(_mm512_srai_epi32(o[2], 8), _mm512_srai_epi32(o[3], 8));
  const __m512i k45 = _mm512_packs_epi32(_mm512_srai_epi32(o[4], 8), _mm512_srai_epi32(o[5], 8));
  const __m512i k67 = _mm512_packs_epi32(_mm512_srai_epi32(o[6], 8), _mm512_srai_epi32(o[7], 8));
  const __m512i hi = _mm512_max_epi16(_mm512_max_epi16(k01, k23), _mm512_max_epi16(k45, k67));
  const __m512i lo = _mm512_min_epi16(_mm512_min_epi16(k01, k23), _mm512_min_epi16(k45, k67));
  if (_mm512_cmpeq_epi16_mask(hi, _mm512_set1_epi16(32767)) |
      _mm512_cmpeq_epi16_mask(lo, _mm512_set1_epi16(-32768)))
    return false;
  pass16_avx512<true>(column_input(k01, k23, k45, k67, 2), column_input(k01, k23, k45, k67, 3),
                      column_input(k01, k23, k45, k67, 4), column_input(k01, k23, k45, k67, 5),
                      o);
  // Rows k and k + 1 of both blocks: per 128-bit lane, four columns of row k
  // then of row k + 1; lanes 0, 1 the first block, 2, 3 the second.
  const __m512i order = _mm512_setr_epi64(0, 2, 1, 3, 4, 6, 5, 7);
  for (int k = 0; k < 8; k += 2) {
    __m512i w = _mm512_packs_epi32(_mm512_srai_epi32(o[k], 14), _mm512_srai_epi32(o[k + 1], 14));
    w = _mm512_permutexvar_epi64(order, w);
    w = _mm512_min_epi16(_mm512_max_epi16(w, _mm512_set1_epi16(-256)), _mm512_set1_epi16(255));
    _mm256_storeu_si256((__m256i *)(a + 8 * k), _mm512_castsi512_si256(w));
    _mm256_storeu_si256((__m256i *)(b + 8 * k), _mm512_extracti64x4_epi64(w, 1));
  }
  return true;
}

// idct_blocks_sse2 on a processor with AVX-512: compiled for it, so that
// the transforms are inlined into the loop.
IDCT_AVX512 void idct_blocks_avx512(int16_t *const *blocks, int n) {
  int16_t *waiting = nullptr;
  for (int i = 0; i < n; i++) {
    int16_t *b = blocks[i];
    if (idct_shortcut_avx2(b))
      continue;
    if (waiting == nullptr) {
      waiting = b;
      continue;
    }
    if (!idct_pair_avx512(waiting, b)) {
      idct_full_avx2(waiting);
      idct_full_avx2(b);
    }
    waiting = nullptr;
  }
  if (waiting != nullptr)
    idct_full_avx2(waiting);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

#endif

static void idct_sse2_only(int16_t *block) {
  __m128i r[8];
  for (int i = 0; i < 8; i++)
    r[i] = _mm_loadu_si128((const __m128i *)(block + 8 * i));

  // Nothing outside the first row but coefficient 63?
  __m128i rest = _mm_and_si128(r[7], _mm_setr_epi16(-1, -1, -1, -1, -1, -1, -1, 0));
  for (int i = 1; i < 7; i++)
    rest = _mm_or_si128(rest, r[i]);
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(rest, _mm_setzero_si128())) == 0xFFFF) {
    const int m = block[63];
    if (m >= -1 && m <= 1) {
      const __m128i ac = _mm_andnot_si128(_mm_cvtsi32_si128(0xFFFF), r[0]);
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(ac, _mm_setzero_si128())) != 0xFFFF) {
        idct_first_row_sse2(block, r[0], m);
        return;
      }
      if (m == 0) {
        // DC only: every result is the same.
        const __m128i all = _mm_set1_epi16(dc_only_result(block[0]));
        for (int i = 0; i < 8; i++)
          _mm_storeu_si128((__m128i *)(block + 8 * i), all);
        return;
      }
      // DC and the mismatch bit: the first row's results are all 8 DC.
      const __m128i e = _mm_set1_epi32(2048 * block[0] + 8192);
      first_row_columns_sse2(block, e, e, m);
      return;
    }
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

void idct_sse2(int16_t *block) {
  if (iclp == nullptr)
    init_idct();
#ifdef IDCT_AVX2
  if (_mpeg2_wide_vectors) {
    idct_avx2(block);
    return;
  }
#endif
  idct_sse2_only(block);
}

// Several blocks: the shortcuts block by block, the others two at a time
// where the processor has 512-bit vectors.
void idct_blocks_sse2(int16_t *const *blocks, int n) {
#ifdef IDCT_AVX2
  if (_mpeg2_wide_vectors >= 2) {
    if (iclp == nullptr)
      init_idct();
    idct_blocks_avx512(blocks, n);
    return;
  }
#endif
  for (int i = 0; i < n; i++)
    idct_sse2(blocks[i]);
}

#else

void idct_sse2(int16_t *block) {
  idct(block);
}

void idct_blocks_sse2(int16_t *const *blocks, int n) {
  for (int i = 0; i < n; i++)
    idct(blocks[i]);
}

#endif
