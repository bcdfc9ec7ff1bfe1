// Colour output: the 224-colour palette built from the stream's colour matrix,
// the 4x4 ordered dither that maps each YCbCr pixel to a palette index, and the
// conversion of a whole frame into the index image and the bottom-up RGB frame.
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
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

// Palette entries {index, R, G, B}; 16..239 are used.
static unsigned char pixel[256][4];

// Dither lookups: luma level (bits 4..7), Cb level (bits 2..3), Cr level (bits 0..1).
static unsigned char ytab[256 + 16];
static unsigned char utab[128 + 16];
static unsigned char vtab[128 + 16];

// Ordered dither matrix, [y mod 4][x mod 4].
static const unsigned char dither_matrix[4][4] = {
    {0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

// The fast conversion's tables: the three lookups with the dither value
// folded in, and the palette colours packed three bytes apart.
static unsigned char ylut[16][256];
static unsigned char ulut[16][256];
static unsigned char vlut[16][256];
static unsigned char rgblut[256][3];
// The palette colours as R, G, B and a spare byte, for four-byte stores.
static uint32_t rgb4lut[256];

static int clampi(int v, int lo, int hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// floor(a / 16) for any sign.
static int floor16(int a) {
  return a >> 4;
}

void palette_colour(int index, unsigned char rgb[3]) {
  rgb[0] = pixel[index & 255][1];
  rgb[1] = pixel[index & 255][2];
  rgb[2] = pixel[index & 255][3];
}

void init_display(DecoderState *state) {
  _mpeg2_init_clip();
  int row = state->matrix_coefficients;
  if (row < 0 || row > 7) {
    std::fprintf(stderr, "reserved matrix_coefficients %d, converted as unspecified\n", row);
    row = 2;
  }
  const int crv = _mpeg2_convmat[row][0], cbu = _mpeg2_convmat[row][1];
  const int cgu = _mpeg2_convmat[row][2], cgv = _mpeg2_convmat[row][3];
  for (int i = 16; i < 240; i++) {
    int y = 16 * (i >> 4) + 8;
    int u = 32 * ((i >> 2) & 3) - 48;
    int v = 32 * (i & 3) - 48;
    int Y = 76309 * (y - 16);
    pixel[i][0] = (unsigned char)i;
    pixel[i][1] = _mpeg2_clip[(crv * v + Y + 32768) >> 16];
    pixel[i][2] = _mpeg2_clip[(Y - cgu * u - cgv * v + 32768) >> 16];
    pixel[i][3] = _mpeg2_clip[(cbu * u + Y + 32768) >> 16];
  }
  for (int i = 0; i < 256; i++) {
    for (int c = 0; c < 3; c++)
      rgblut[i][c] = pixel[i][c + 1];
    const unsigned char bytes[4] = {pixel[i][1], pixel[i][2], pixel[i][3], 0};
    std::memcpy(&rgb4lut[i], bytes, 4);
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
      out[0] = pixel[index][1];
      out[1] = pixel[index][2];
      out[2] = pixel[index][3];
    }
  }
}

// One row of the fast conversion: four pixels per step with the dither value
// of each column position fixed; CSHIFT is 0 for 4:4:4 (one chroma sample per
// pixel) and 1 otherwise (one per two pixels).
template <int CSHIFT>
static void dither_row(const unsigned char *py, const unsigned char *pu, const unsigned char *pv,
                       const unsigned char *drow, unsigned char *idx, unsigned char *out,
                       int w) {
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
    std::memcpy(o, rgblut[i0], 3);
    std::memcpy(o + 3, rgblut[i1], 3);
    std::memcpy(o + 6, rgblut[i2], 3);
    std::memcpy(o + 9, rgblut[i3], 3);
  }
}

#if defined(__SSE2__)
// One row on SSE2, sixteen pixels per step. The three lookups are computed:
// the luma level is clamp((Y + d - 8) >> 4, 1, 14), each chroma level
// clamp(((C >> 1) + d - 40) >> 4, 0, 3); saturating byte arithmetic stands
// in for the clamps at the low and high ends. The colours then go out four
// bytes at a time, each store overlapping the next pixel's first byte (the
// row's last pixel writes three). FULL_CHROMA: one chroma sample per pixel.
template <bool FULL_CHROMA>
static void dither_row_sse2(const unsigned char *py, const unsigned char *pu,
                            const unsigned char *pv, const unsigned char *drow,
                            unsigned char *idx, unsigned char *out, int w) {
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
    const int n = x + 16 < w ? 16 : 15;
    for (int k = 0; k < n; k++)
      std::memcpy(o + 3 * k, &rgb4lut[idx[x + k]], 4);
    if (n == 15)
      std::memcpy(o + 45, rgblut[idx[x + 15]], 3);
  }
}
#endif

void ditherframe(FramePlanes *frame, DecoderState *state) {
  const int w = state->coded_width, h = state->coded_height, cw = state->chroma_width;
  const bool full = state->chroma_format == CHROMA444;
  for (int y = 0; y < h; y++) {
    const int cy = chroma_row(state, y);
    const unsigned char *py = (*frame)[0] + y * w;
    const unsigned char *pu = (*frame)[1] + cy * cw;
    const unsigned char *pv = (*frame)[2] + cy * cw;
    const unsigned char *drow = dither_matrix[y & 3];
    unsigned char *idx = state->dithered_image + y * w;
    unsigned char *out = state->RGB_dither + 3 * w * (h - 1 - y);
#if defined(__SSE2__)
    if (full)
      dither_row_sse2<true>(py, pu, pv, drow, idx, out, w);
    else
      dither_row_sse2<false>(py, pu, pv, drow, idx, out, w);
#else
    if (full)
      dither_row<0>(py, pu, pv, drow, idx, out, w);
    else
      dither_row<1>(py, pu, pv, drow, idx, out, w);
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
