// Colour output: the 224-colour palette built from the stream's colour matrix
// (each stream keeps its own), the 4x4 ordered dither that maps each YCbCr
// pixel to a palette index, and the conversion of a whole frame into the index
// image and the bottom-up RGB frame.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "store.h"

const int _mpeg2_convmat[8][4] = {
    {117504, 138453, 13954, 34903},  // 0: no sequence display extension
    {117504, 138453, 13954, 34903},  // 1: ITU-R BT.709
    {104597, 132201, 25675, 53279},  // 2: unspecified
    {104597, 132201, 25675, 53279},  // 3: reserved
    {104448, 132798, 24759, 53109},  // 4: FCC
    {104597, 132201, 25675, 53279},  // 5: ITU-R BT.470-2 System B, G
    {104597, 132201, 25675, 53279},  // 6: SMPTE 170M
    {117579, 136230, 16907, 35559},  // 7: SMPTE 240M
};

// The tables below do not depend on the stream; the palette does and lives
// in the stream's ColourConversion.

// Dither lookups: luma level (bits 4..7), Cb level (bits 2..3), Cr level (bits 0..1).
static unsigned char ytab[256 + 16];
static unsigned char utab[128 + 16];
static unsigned char vtab[128 + 16];

// Ordered dither matrix, [y mod 4][x mod 4].
static const unsigned char dither_matrix[4][4] = {
    {0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

// The fast conversion's lookups with the dither value folded in.
static unsigned char ylut[16][256];
static unsigned char ulut[16][256];
static unsigned char vlut[16][256];

static int clampi(int v, int lo, int hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// floor(a / 16) for any sign.
static int floor16(int a) {
  return a >> 4;
}

// Numerator of colour channel ch (0 R, 1 G, 2 B) for the luma level yl and the
// chroma levels ul, vl of a palette index: the channel is clip(numerator >> 16).
static int colour_numerator(int ch, const int conv[4], int yl, int ul, int vl) {
  const int crv = conv[0], cbu = conv[1], cgu = conv[2], cgv = conv[3];
  const int y = 16 * yl + 8, u = 32 * ul - 48, v = 32 * vl - 48;
  const int Y = 76309 * (y - 16);
  if (ch == 0)
    return crv * v + Y + 32768;
  if (ch == 1)
    return Y - cgu * u - cgv * v + 32768;
  return cbu * u + Y + 32768;
}

// The 256-bit conversion computes each palette colour instead of looking it
// up. A channel's numerator is step * yl + base[c], c = (ul << 2) | vl the
// chroma part of the index, so its value before the clip is
//   (step * yl) >> 16  +  base[c] >> 16  +  carry,
// carry = 1 when the low 16 bits of the two terms overflow. The carry test
// fy[yl] + fc[c] >= 65536 is the comparison fy[yl] >= 65536 - fc[c] of two
// values out of at most 30, so each side is replaced by its rank among the
// sixteen thresholds and compared in bytes. All tables are indexed by the raw
// luma level 0..15 (before its clamp to 1..14) or by c, for byte shuffles.
// Luma term less 133 and chroma term plus 5, both signed bytes: their
// saturating sum plus 128 is the clipped channel. In ColourConversion:
//   yterm[16]     by raw luma level
//   yrank[3][16]  carry rank of the luma term + 1
//   cterm[3][16]  by c
//   crank[3][16]  carry rank of the chroma threshold
static unsigned char vec_yindex[16];        // index bits 4..7 of the raw luma level

static void build_vector_palette(const int conv[4], ColourConversion *cc) {
  for (int ch = 0; ch < 3; ch++) {
    const int step = colour_numerator(ch, conv, 1, 0, 0) - colour_numerator(ch, conv, 0, 0, 0);
    int thresholds[16];
    for (int c = 0; c < 16; c++) {
      const int base = colour_numerator(ch, conv, 0, c >> 2, c & 3);
      cc->cterm[ch][c] = (signed char)((base >> 16) + 5);
      thresholds[c] = 65536 - (base & 0xFFFF);
    }
    // rank(t) = how many distinct thresholds are <= t
    auto rank = [&](int t) {
      int n = 0;
      for (int c = 0; c < 16; c++) {
        bool first = true;
        for (int k = 0; k < c; k++)
          if (thresholds[k] == thresholds[c])
            first = false;
        if (first && thresholds[c] <= t)
          n++;
      }
      return n;
    };
    for (int c = 0; c < 16; c++)
      cc->crank[ch][c] = (signed char)rank(thresholds[c]);
    for (int r = 0; r < 16; r++) {
      const int yl = clampi(r, 1, 14);
      const int p = step * yl;
      cc->yrank[ch][r] = (signed char)(rank(p & 0xFFFF) + 1);
      if (ch == 0)
        cc->yterm[r] = (signed char)((p >> 16) - 133);
    }
  }
}

void palette_colour(int index, unsigned char rgb[3], const DecoderState *state) {
  const unsigned char *entry = state->conversion.pixel[index & 255];
  rgb[0] = entry[1];
  rgb[1] = entry[2];
  rgb[2] = entry[3];
}

void init_display(DecoderState *state) {
  _mpeg2_init_clip();
  int row = state->matrix_coefficients;
  if (row < 0 || row > 7) {
    std::fprintf(stderr, "reserved matrix_coefficients %d, converted as unspecified\n", row);
    row = 2;
  }
  const int *conv = _mpeg2_convmat[row];
  ColourConversion *cc = &state->conversion;
  for (int i = 16; i < 240; i++) {
    cc->pixel[i][0] = (unsigned char)i;
    for (int ch = 0; ch < 3; ch++)
      cc->pixel[i][ch + 1] =
          _mpeg2_clip[colour_numerator(ch, conv, i >> 4, (i >> 2) & 3, i & 3) >> 16];
  }
  build_vector_palette(conv, cc);
  for (int i = 0; i < 256; i++) {
    const unsigned char bytes[4] = {cc->pixel[i][1], cc->pixel[i][2], cc->pixel[i][3], 0};
    std::memcpy(&cc->rgb4[i], bytes, 4);
  }

  const int size = state->coded_width * state->coded_height;
  if (state->dithered_image == nullptr) {
    state->dithered_image = (unsigned char *)_mpeg2_MALLOC(size);
    if (state->dithered_image == nullptr)
      error("dithered_image malloc failed");
  }
  if (!state->progressive_sequence && state->dithered_image2 == nullptr) {
    state->dithered_image2 = (unsigned char *)_mpeg2_MALLOC(size);
    if (state->dithered_image2 == nullptr)
      error("dithered_image2 malloc failed");
  }
  if (state->RGB_dither == nullptr) {
    state->RGB_dither = (unsigned char *)_mpeg2_MALLOC(size * 3);
    if (state->RGB_dither == nullptr)
      error("RGB_dither malloc failed");
  }
}

void init_dither() {
  for (int k = 0; k < 272; k++)
    ytab[k] = (unsigned char)(16 * clampi(floor16(k - 8), 1, 14));
  for (int k = 0; k < 144; k++) {
    utab[k] = (unsigned char)(4 * clampi(floor16(k - 40), 0, 3));
    vtab[k] = (unsigned char)clampi(floor16(k - 40), 0, 3);
  }
  for (int r = 0; r < 16; r++)
    vec_yindex[r] = (unsigned char)(16 * clampi(r, 1, 14));
  for (int d = 0; d < 16; d++)
    for (int s = 0; s < 256; s++) {
      ylut[d][s] = ytab[s + d];
      ulut[d][s] = utab[(s >> 1) + d];
      vlut[d][s] = vtab[(s >> 1) + d];
    }
}

// Chroma row of picture row y. In a 4:2:0 frame of an interlaced sequence
// the chroma rows alternate between the fields like the picture rows, so
// each chroma row serves the two picture rows of its own field: rows 0 and 2
// take chroma row 0, rows 1 and 3 chroma row 1, rows 4 and 6 chroma row 2.
static int chroma_row(const DecoderState *state, int y) {
  if (state->chroma_format != CHROMA420)
    return y;
  if (state->progressive_sequence)
    return y >> 1;
  return ((y >> 2) << 1) | (y & 1);
}

// Chroma sample position of picture pixel (x, y).
static void chroma_pos(const DecoderState *state, int x, int y, int *cx, int *cy) {
  *cx = state->chroma_format == CHROMA444 ? x : x >> 1;
  *cy = chroma_row(state, y);
}

void ditherframe_ref(FramePlanes *frame, DecoderState *state) {
  const int w = state->coded_width, h = state->coded_height, cw = state->chroma_width;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      int d = dither_matrix[y & 3][x & 3];
      int cx, cy;
      chroma_pos(state, x, y, &cx, &cy);
      int Y = (*frame)[0][y * w + x];
      int Cb = (*frame)[1][cy * cw + cx];
      int Cr = (*frame)[2][cy * cw + cx];
      int index = ytab[Y + d] | utab[(Cb >> 1) + d] | vtab[(Cr >> 1) + d];
      state->dithered_image[y * w + x] = (unsigned char)index;
      unsigned char *out = state->RGB_dither + 3 * (w * (h - 1 - y) + x);
      const unsigned char *entry = state->conversion.pixel[index];
      out[0] = entry[1];
      out[1] = entry[2];
      out[2] = entry[3];
    }
  }
}

// One row of the fast conversion: four pixels per step with the dither value
// of each column position fixed; CSHIFT is 0 for 4:4:4 (one chroma sample per
// pixel) and 1 otherwise (one per two pixels).
template <int CSHIFT>
static void dither_row(const unsigned char *py, const unsigned char *pu, const unsigned char *pv,
                       const unsigned char *drow, unsigned char *idx, unsigned char *out,
                       int w, const uint32_t *rgb4) {
  const unsigned char *y0 = ylut[drow[0]], *y1 = ylut[drow[1]], *y2 = ylut[drow[2]],
                      *y3 = ylut[drow[3]];
  const unsigned char *u0 = ulut[drow[0]], *u1 = ulut[drow[1]], *u2 = ulut[drow[2]],
                      *u3 = ulut[drow[3]];
  const unsigned char *v0 = vlut[drow[0]], *v1 = vlut[drow[1]], *v2 = vlut[drow[2]],
                      *v3 = vlut[drow[3]];
  for (int x = 0; x < w; x += 4) {
    const int c0 = x >> CSHIFT, c1 = (x + 1) >> CSHIFT, c2 = (x + 2) >> CSHIFT,
              c3 = (x + 3) >> CSHIFT;
    unsigned i0 = y0[py[x]] | u0[pu[c0]] | v0[pv[c0]];
    unsigned i1 = y1[py[x + 1]] | u1[pu[c1]] | v1[pv[c1]];
    unsigned i2 = y2[py[x + 2]] | u2[pu[c2]] | v2[pv[c2]];
    unsigned i3 = y3[py[x + 3]] | u3[pu[c3]] | v3[pv[c3]];
    idx[x] = (unsigned char)i0;
    idx[x + 1] = (unsigned char)i1;
    idx[x + 2] = (unsigned char)i2;
    idx[x + 3] = (unsigned char)i3;
    unsigned char *o = out + 3 * x;
    std::memcpy(o, &rgb4[i0], 3);
    std::memcpy(o + 3, &rgb4[i1], 3);
    std::memcpy(o + 6, &rgb4[i2], 3);
    std::memcpy(o + 9, &rgb4[i3], 3);
  }
}

#if defined(__SSE2__)
// The colours of N pixels, four bytes each, every store overlapping the next
// pixel's first byte; straight-line code, no loop per pixel.
template <int N>
static inline void put_colours(const unsigned char *idx, unsigned char *o, const uint32_t *rgb4) {
#pragma GCC unroll 16
  for (int k = 0; k < N; k++)
    std::memcpy(o + 3 * k, &rgb4[idx[k]], 4);
}

// One row on SSE2, sixteen pixels per step. The three lookups are computed:
// the luma level is clamp((Y + d - 8) >> 4, 1, 14), each chroma level
// clamp(((C >> 1) + d - 40) >> 4, 0, 3); saturating byte arithmetic stands
// in for the clamps at the low and high ends. The colours then go out four
// bytes at a time, each store overlapping the next pixel's first byte (the
// row's last pixel writes three). FULL_CHROMA: one chroma sample per pixel.
template <bool FULL_CHROMA>
static void dither_row_sse2(const unsigned char *py, const unsigned char *pu,
                            const unsigned char *pv, const unsigned char *drow,
                            unsigned char *idx, unsigned char *out, ptrdiff_t next, int w,
                            const uint32_t *rgb4) {
  const __m128i d = _mm_set1_epi32((int)(drow[0] | (drow[1] << 8) | (drow[2] << 16) |
                                         ((unsigned)drow[3] << 24)));
  const __m128i nibble = _mm_set1_epi8(0x0F), half = _mm_set1_epi8(0x7F);
  const __m128i eight = _mm_set1_epi8(8), forty = _mm_set1_epi8(40);
  const __m128i one = _mm_set1_epi8(1), fourteen = _mm_set1_epi8(14), three = _mm_set1_epi8(3);
  for (int x = 0; x < w; x += 16) {
    const __m128i Y = _mm_loadu_si128((const __m128i *)(py + x));
    __m128i U, V;
    if (FULL_CHROMA) {
      U = _mm_loadu_si128((const __m128i *)(pu + x));
      V = _mm_loadu_si128((const __m128i *)(pv + x));
    } else {
      U = _mm_loadl_epi64((const __m128i *)(pu + (x >> 1)));
      V = _mm_loadl_epi64((const __m128i *)(pv + (x >> 1)));
      U = _mm_unpacklo_epi8(U, U);
      V = _mm_unpacklo_epi8(V, V);
    }
    __m128i yl = _mm_subs_epu8(_mm_adds_epu8(Y, d), eight);
    yl = _mm_and_si128(_mm_srli_epi16(yl, 4), nibble);
    yl = _mm_min_epu8(_mm_max_epu8(yl, one), fourteen);
    __m128i ul = _mm_add_epi8(_mm_and_si128(_mm_srli_epi16(U, 1), half), d);
    ul = _mm_and_si128(_mm_srli_epi16(_mm_subs_epu8(ul, forty), 4), nibble);
    ul = _mm_min_epu8(ul, three);
    __m128i vl = _mm_add_epi8(_mm_and_si128(_mm_srli_epi16(V, 1), half), d);
    vl = _mm_and_si128(_mm_srli_epi16(_mm_subs_epu8(vl, forty), 4), nibble);
    vl = _mm_min_epu8(vl, three);
    // levels below 16 and 4: the 16-bit shifts carry nothing across bytes
    const __m128i index =
        _mm_or_si128(_mm_slli_epi16(yl, 4), _mm_or_si128(_mm_slli_epi16(ul, 2), vl));
    _mm_storeu_si128((__m128i *)(idx + x), index);
    unsigned char *o = out + 3 * x;
    __builtin_prefetch(o + next, 1);
    if (x + 16 < w) {
      put_colours<16>(idx + x, o, rgb4);
    } else {
      put_colours<15>(idx + x, o, rgb4);
      std::memcpy(o + 45, &rgb4[idx[x + 15]], 3);
    }
  }
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// Byte shuffles that spread 16 R, 16 G and 16 B values over 48 bytes of
// R, G, B triples: output block j (bytes 16j..16j+15) takes byte k from
// channel (j + k) mod 3, and each channel is first permuted so that one
// permutation serves all three blocks.
struct InterleaveMasks {
  unsigned char perm[3][16];   // per channel
  unsigned char pick_g[3][16]; // per block: 0xFF where the byte is green
  unsigned char pick_b[3][16]; // per block: 0xFF where the byte is blue
};

static constexpr InterleaveMasks make_interleave_masks() {
  InterleaveMasks m{};
  for (int k = 0; k < 16; k++) {
    for (int ch = 0; ch < 3; ch++) {
      const int j = ((ch - k) % 3 + 3) % 3;  // the block where byte k is channel ch
      m.perm[ch][k] = (unsigned char)((16 * j + k) / 3);
    }
    for (int j = 0; j < 3; j++) {
      m.pick_g[j][k] = (j + k) % 3 == 1 ? 0xFF : 0;
      m.pick_b[j][k] = (j + k) % 3 == 2 ? 0xFF : 0;
    }
  }
  return m;
}

static constexpr InterleaveMasks interleave = make_interleave_masks();

__attribute__((target("avx2"))) static inline __m256i bcast16(const void *p) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)p));
}

// One row on AVX2, 32 pixels per step: the levels and the index as on SSE2,
// then the three colour channels computed from the index's parts with byte
// shuffles (see build_vector_palette) and interleaved into 96 bytes of RGB
// with three whole stores. A row whose width is not a multiple of 32 ends
// with a step overlapping the one before (same pixels, same values); rows
// narrower than 32 pixels go to the SSE2 form.
template <bool FULL_CHROMA>
__attribute__((target("avx2"))) static void dither_row_avx2(
    const unsigned char *py, const unsigned char *pu, const unsigned char *pv,
    const unsigned char *drow, unsigned char *idx, unsigned char *out, ptrdiff_t next, int w,
    const ColourConversion *cc) {
  const __m256i d = _mm256_set1_epi32((int)(drow[0] | (drow[1] << 8) | (drow[2] << 16) |
                                            ((unsigned)drow[3] << 24)));
  const __m256i d2 = _mm256_add_epi8(d, d);
  const __m256i nibble = _mm256_set1_epi8(0x0F), seven = _mm256_set1_epi8(7);
  const __m256i eight = _mm256_set1_epi8(8), eighty = _mm256_set1_epi8(80);
  const __m256i three = _mm256_set1_epi8(3), sign = _mm256_set1_epi8((char)0x80);
  const __m256i yindex = bcast16(vec_yindex), yterm = bcast16(cc->yterm);
  const __m256i yrank_r = bcast16(cc->yrank[0]), yrank_g = bcast16(cc->yrank[1]),
                yrank_b = bcast16(cc->yrank[2]);
  const __m256i cterm_r = bcast16(cc->cterm[0]), cterm_g = bcast16(cc->cterm[1]),
                cterm_b = bcast16(cc->cterm[2]);
  const __m256i crank_r = bcast16(cc->crank[0]), crank_g = bcast16(cc->crank[1]),
                crank_b = bcast16(cc->crank[2]);
  const __m256i perm_r = bcast16(interleave.perm[0]), perm_g = bcast16(interleave.perm[1]),
                perm_b = bcast16(interleave.perm[2]);
  const __m256i g0 = bcast16(interleave.pick_g[0]), g1 = bcast16(interleave.pick_g[1]),
                g2 = bcast16(interleave.pick_g[2]);
  const __m256i b0 = bcast16(interleave.pick_b[0]), b1 = bcast16(interleave.pick_b[1]),
                b2 = bcast16(interleave.pick_b[2]);
  int x = 0;
  for (;;) {
    const __m256i Y = _mm256_loadu_si256((const __m256i *)(py + x));
    __m256i U, V;
    if (FULL_CHROMA) {
      U = _mm256_loadu_si256((const __m256i *)(pu + x));
      V = _mm256_loadu_si256((const __m256i *)(pv + x));
    } else {
      // each chroma sample twice: zero-extend to 16 bits, copy into the high byte
      U = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(pu + (x >> 1))));
      V = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(pv + (x >> 1))));
      U = _mm256_or_si256(U, _mm256_slli_epi16(U, 8));
      V = _mm256_or_si256(V, _mm256_slli_epi16(V, 8));
    }
    // raw luma level (Y + d - 8) >> 4, 0..15; the tables apply the clamp
    __m256i yr = _mm256_subs_epu8(_mm256_adds_epu8(Y, d), eight);
    yr = _mm256_and_si256(_mm256_srli_epi16(yr, 4), nibble);
    // chroma level ((C >> 1) + d - 40) >> 4 = (C + 2d - 80) >> 5, clamped to 3
    __m256i ur = _mm256_subs_epu8(_mm256_adds_epu8(U, d2), eighty);
    ur = _mm256_min_epu8(_mm256_and_si256(_mm256_srli_epi16(ur, 5), seven), three);
    __m256i vr = _mm256_subs_epu8(_mm256_adds_epu8(V, d2), eighty);
    vr = _mm256_min_epu8(_mm256_and_si256(_mm256_srli_epi16(vr, 5), seven), three);
    const __m256i c = _mm256_or_si256(_mm256_slli_epi16(ur, 2), vr);
    _mm256_storeu_si256((__m256i *)(idx + x),
                        _mm256_or_si256(_mm256_shuffle_epi8(yindex, yr), c));

    const __m256i yt = _mm256_shuffle_epi8(yterm, yr);
    __m256i R = _mm256_cmpgt_epi8(_mm256_shuffle_epi8(yrank_r, yr), _mm256_shuffle_epi8(crank_r, c));
    __m256i G = _mm256_cmpgt_epi8(_mm256_shuffle_epi8(yrank_g, yr), _mm256_shuffle_epi8(crank_g, c));
    __m256i B = _mm256_cmpgt_epi8(_mm256_shuffle_epi8(yrank_b, yr), _mm256_shuffle_epi8(crank_b, c));
    // the carry masks are -1: subtracting adds one
    R = _mm256_sub_epi8(_mm256_shuffle_epi8(cterm_r, c), R);
    G = _mm256_sub_epi8(_mm256_shuffle_epi8(cterm_g, c), G);
    B = _mm256_sub_epi8(_mm256_shuffle_epi8(cterm_b, c), B);
    R = _mm256_xor_si256(_mm256_adds_epi8(yt, R), sign);
    G = _mm256_xor_si256(_mm256_adds_epi8(yt, G), sign);
    B = _mm256_xor_si256(_mm256_adds_epi8(yt, B), sign);

    // per 128-bit half: 16 pixels into three 16-byte blocks
    R = _mm256_shuffle_epi8(R, perm_r);
    G = _mm256_shuffle_epi8(G, perm_g);
    B = _mm256_shuffle_epi8(B, perm_b);
    const __m256i o0 = _mm256_blendv_epi8(_mm256_blendv_epi8(R, G, g0), B, b0);
    const __m256i o1 = _mm256_blendv_epi8(_mm256_blendv_epi8(R, G, g1), B, b1);
    const __m256i o2 = _mm256_blendv_epi8(_mm256_blendv_epi8(R, G, g2), B, b2);
    unsigned char *o = out + 3 * x;
    __builtin_prefetch(o + next, 1);
    __builtin_prefetch(o + next + 64, 1);
    _mm256_storeu_si256((__m256i *)o, _mm256_permute2x128_si256(o0, o1, 0x20));
    _mm256_storeu_si256((__m256i *)(o + 32), _mm256_permute2x128_si256(o2, o0, 0x30));
    _mm256_storeu_si256((__m256i *)(o + 64), _mm256_permute2x128_si256(o1, o2, 0x31));

    if (x + 32 == w)
      break;
    x = x + 64 <= w ? x + 32 : w - 32;
  }
}
#endif

void ditherframe(FramePlanes *frame, DecoderState *state) {
  const int w = state->coded_width, h = state->coded_height, cw = state->chroma_width;
  const bool full = state->chroma_format == CHROMA444;
  const ColourConversion *cc = &state->conversion;
  for (int y = 0; y < h; y++) {
    const int cy = chroma_row(state, y);
    const unsigned char *py = (*frame)[0] + y * w;
    const unsigned char *pu = (*frame)[1] + cy * cw;
    const unsigned char *pv = (*frame)[2] + cy * cw;
    const unsigned char *drow = dither_matrix[y & 3];
    unsigned char *idx = state->dithered_image + y * w;
    unsigned char *out = state->RGB_dither + 3 * w * (h - 1 - y);
    // The RGB rows run bottom-up: each row goes just below the one before in
    // memory, where the processor's own look-ahead does not reach, so every
    // step asks for the lines at the same place of the next row, for writing.
    const ptrdiff_t next = y + 1 < h ? -3 * (ptrdiff_t)w : 0;
#if defined(__x86_64__) || defined(__i386__)
    if (_mpeg2_wide_vectors && w >= 32) {
      if (full)
        dither_row_avx2<true>(py, pu, pv, drow, idx, out, next, w, cc);
      else
        dither_row_avx2<false>(py, pu, pv, drow, idx, out, next, w, cc);
      continue;
    }
#endif
#if defined(__SSE2__)
    if (full)
      dither_row_sse2<true>(py, pu, pv, drow, idx, out, next, w, cc->rgb4);
    else
      dither_row_sse2<false>(py, pu, pv, drow, idx, out, next, w, cc->rgb4);
#else
    if (full)
      dither_row<0>(py, pu, pv, drow, idx, out, w, cc->rgb4);
    else
      dither_row<1>(py, pu, pv, drow, idx, out, w, cc->rgb4);
    (void)next;
#endif
  }
}

void display_image(unsigned char *image) {
  (void)image;
}

void display_second_field(DecoderState *state) {
  display_image(state->dithered_image2);
}

void exit_display() {}
