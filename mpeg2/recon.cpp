// Motion-compensated prediction of non-intra macroblocks: frame, field, 16x8
// and dual-prime prediction from the reference frames into new_frame, with
// half-sample interpolation and the averaging of bidirectional and spatially
// weighted predictions.
//
// A damaged stream may carry vectors that point outside the reference
// planes. Such an area is predicted from a small copy of the reference in
// which every sample position is clamped to the plane (to the addressed
// field's own lines for field accesses), so nothing outside the frame stores
// is ever read and the prediction stays well defined.
#include "recon.h"

#include <cstdio>

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "motion.h"
#include "store.h"

#if defined(__SSE2__)
// pred_area for rows of 16 or 8 samples, 16 or 8 at a time. pavgb computes
// (a + b + 1) >> 1 exactly. The four-sample case stays in bytes: with
// x = avg(a, b) and y = avg(c, d), a + b = 2x - (a ^ b) & 1 and likewise for
// c + d, so (a + b + c + d + 2) >> 2 = (2(x + y) + 2 - e) >> 2 with e the two
// lost low bits (0, 1 or 2). That is avg(x, y) when e is 0 or x + y is even,
// and avg(x, y) - 1 otherwise; the identity was checked over all 2^32 inputs.
template <int N>
static inline __m128i load(const unsigned char *p) {
  return N == 16 ? _mm_loadu_si128((const __m128i *)p) : _mm_loadl_epi64((const __m128i *)p);
}
template <int N>
static inline void store(unsigned char *p, __m128i v) {
  if (N == 16)
    _mm_storeu_si128((__m128i *)p, v);
  else
    _mm_storel_epi64((__m128i *)p, v);
}

static inline __m128i avg4(__m128i a, __m128i b, __m128i c, __m128i d) {
  __m128i x = _mm_avg_epu8(a, b), y = _mm_avg_epu8(c, d);
  __m128i lost = _mm_or_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
  __m128i down = _mm_and_si128(_mm_and_si128(lost, _mm_xor_si128(x, y)), _mm_set1_epi8(1));
  return _mm_sub_epi8(_mm_avg_epu8(x, y), down);
}

// Asks for the cache line 64 bytes to the right of p: the reference and
// destination rows of the macroblocks further along the slice are then on
// their way while these are predicted (the reference frames are far larger
// than the caches, and each row of an area is a separate stream). A hint
// only: it reads nothing, and an address past the plane is harmless.
static inline void prefetch_ahead(const unsigned char *p) {
  _mm_prefetch((const char *)((uintptr_t)p + 64), _MM_HINT_T0);
}

template <int N, int XH, int YH, int AVG>
static void pred_rows_simd(const unsigned char *s, int s_line, int s_row, unsigned char *d, int d_row,
                           int height) {
  for (int j = 0; j < height; j++, s += s_row, d += d_row) {
    prefetch_ahead(s);
    prefetch_ahead(d);
    __m128i v;
    if (!XH && !YH)
      v = load<N>(s);
    else if (XH && !YH)
      v = _mm_avg_epu8(load<N>(s), load<N>(s + 1));
    else if (!XH && YH)
      v = _mm_avg_epu8(load<N>(s), load<N>(s + s_line));
    else
      v = avg4(load<N>(s), load<N>(s + 1), load<N>(s + s_line), load<N>(s + s_line + 1));
    if (AVG)
      v = _mm_avg_epu8(load<N>(d), v);
    store<N>(d, v);
  }
}

// The 8-sample rows of the two chrominance planes side by side in one
// register: Cb in the low half, Cr in the high half.
static inline __m128i load_pair(const unsigned char *a, const unsigned char *b) {
  return _mm_castpd_si128(
      _mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64((const __m128i *)a)), (const double *)b));
}

template <int XH, int YH, int AVG>
static void pred_pair_simd(const unsigned char *s, const unsigned char *t, int s_line, int s_row,
                           unsigned char *d, unsigned char *e, int d_row, int height) {
  for (int j = 0; j < height; j++, s += s_row, t += s_row, d += d_row, e += d_row) {
    prefetch_ahead(s);
    prefetch_ahead(t);
    prefetch_ahead(d);
    prefetch_ahead(e);
    __m128i v;
    if (!XH && !YH)
      v = load_pair(s, t);
    else if (XH && !YH)
      v = _mm_avg_epu8(load_pair(s, t), load_pair(s + 1, t + 1));
    else if (!XH && YH)
      v = _mm_avg_epu8(load_pair(s, t), load_pair(s + s_line, t + s_line));
    else
      v = avg4(load_pair(s, t), load_pair(s + 1, t + 1), load_pair(s + s_line, t + s_line),
               load_pair(s + s_line + 1, t + s_line + 1));
    if (AVG)
      v = _mm_avg_epu8(load_pair(d, e), v);
    _mm_storel_epi64((__m128i *)d, v);
    _mm_storeh_pd((double *)e, _mm_castsi128_pd(v));
  }
}

// The row loops by interpolation case and averaging: index xh * 4 + yh * 2 +
// average.
typedef void (*luma_rows_fn)(const unsigned char *, int, int, unsigned char *, int, int);
typedef void (*chroma_rows_fn)(const unsigned char *, const unsigned char *, int, int,
                               unsigned char *, unsigned char *, int, int);
static const luma_rows_fn luma_rows[8] = {
    pred_rows_simd<16, 0, 0, 0>, pred_rows_simd<16, 0, 0, 1>, pred_rows_simd<16, 0, 1, 0>,
    pred_rows_simd<16, 0, 1, 1>, pred_rows_simd<16, 1, 0, 0>, pred_rows_simd<16, 1, 0, 1>,
    pred_rows_simd<16, 1, 1, 0>, pred_rows_simd<16, 1, 1, 1>};
static const chroma_rows_fn chroma_rows[8] = {
    pred_pair_simd<0, 0, 0>, pred_pair_simd<0, 0, 1>, pred_pair_simd<0, 1, 0>,
    pred_pair_simd<0, 1, 1>, pred_pair_simd<1, 0, 0>, pred_pair_simd<1, 0, 1>,
    pred_pair_simd<1, 1, 0>, pred_pair_simd<1, 1, 1>};

template <int N>
static void pred_area_simd(const unsigned char *s, int s_line, int s_row, unsigned char *d,
                           int d_row, int height, int xh, int yh, int average) {
  switch ((xh << 2) | (yh << 1) | (average ? 1 : 0)) {
    case 0: pred_rows_simd<N, 0, 0, 0>(s, s_line, s_row, d, d_row, height); break;
    case 1: pred_rows_simd<N, 0, 0, 1>(s, s_line, s_row, d, d_row, height); break;
    case 2: pred_rows_simd<N, 0, 1, 0>(s, s_line, s_row, d, d_row, height); break;
    case 3: pred_rows_simd<N, 0, 1, 1>(s, s_line, s_row, d, d_row, height); break;
    case 4: pred_rows_simd<N, 1, 0, 0>(s, s_line, s_row, d, d_row, height); break;
    case 5: pred_rows_simd<N, 1, 0, 1>(s, s_line, s_row, d, d_row, height); break;
    case 6: pred_rows_simd<N, 1, 1, 0>(s, s_line, s_row, d, d_row, height); break;
    default: pred_rows_simd<N, 1, 1, 1>(s, s_line, s_row, d, d_row, height); break;
  }
}
#endif

// One area of one plane: s and d are the first samples, s_line the distance
// to the vertical neighbour, s_row and d_row the advance per row. One loop
// per interpolation case and averaging, so the inner loops carry no tests.
// Rows of 16 and 8 samples go through the vector form where there is one.
static void pred_area(const unsigned char *s, int s_line, int s_row, unsigned char *d, int d_row,
                      int width, int height, int xh, int yh, int average) {
#if defined(__SSE2__)
  if (!_mpeg2_reference_path) {
    if (width == 16) {
      pred_area_simd<16>(s, s_line, s_row, d, d_row, height, xh, yh, average);
      return;
    }
    if (width == 8) {
      pred_area_simd<8>(s, s_line, s_row, d, d_row, height, xh, yh, average);
      return;
    }
  }
#endif
  if (!xh && !yh) {
    if (average) {
      for (int j = 0; j < height; j++, s += s_row, d += d_row)
        for (int i = 0; i < width; i++)
          d[i] = (unsigned char)((d[i] + s[i] + 1) >> 1);
    } else {
      for (int j = 0; j < height; j++, s += s_row, d += d_row)
        for (int i = 0; i < width; i++)
          d[i] = s[i];
    }
  } else if (xh && !yh) {
    if (average) {
      for (int j = 0; j < height; j++, s += s_row, d += d_row)
        for (int i = 0; i < width; i++)
          d[i] = (unsigned char)((d[i] + ((s[i] + s[i + 1] + 1) >> 1) + 1) >> 1);
    } else {
      for (int j = 0; j < height; j++, s += s_row, d += d_row)
        for (int i = 0; i < width; i++)
          d[i] = (unsigned char)((s[i] + s[i + 1] + 1) >> 1);
    }
  } else if (!xh && yh) {
    const unsigned char *t = s + s_line;
    if (average) {
      for (int j = 0; j < height; j++, s += s_row, t += s_row, d += d_row)
        for (int i = 0; i < width; i++)
          d[i] = (unsigned char)((d[i] + ((s[i] + t[i] + 1) >> 1) + 1) >> 1);
    } else {
      for (int j = 0; j < height; j++, s += s_row, t += s_row, d += d_row)
        for (int i = 0; i < width; i++)
          d[i] = (unsigned char)((s[i] + t[i] + 1) >> 1);
    }
  } else {
    const unsigned char *t = s + s_line;
    if (average) {
      for (int j = 0; j < height; j++, s += s_row, t += s_row, d += d_row)
        for (int i = 0; i < width; i++)
          d[i] = (unsigned char)((d[i] + ((s[i] + s[i + 1] + t[i] + t[i + 1] + 2) >> 2) + 1) >> 1);
    } else {
      for (int j = 0; j < height; j++, s += s_row, t += s_row, d += d_row)
        for (int i = 0; i < width; i++)
          d[i] = (unsigned char)((s[i] + s[i + 1] + t[i] + t[i + 1] + 2) >> 2);
    }
  }
}

void recon_comp(const unsigned char *src, unsigned char *dst, int line_step, int row_step,
                int width, int height, int x, int y, int dx, int dy, int average) {
  int xh = dx & 1, yh = dy & 1;
  const unsigned char *s = src + line_step * (y + (dy >> 1)) + x + (dx >> 1);
  unsigned char *d = dst + line_step * y + x;
  pred_area(s, line_step, row_step, d, row_step, width, height, xh, yh, average);
}

void recon_comp_ref(const unsigned char *src, unsigned char *dst, int line_step, int row_step,
                    int width, int height, int x, int y, int dx, int dy, int average) {
  int xh = dx & 1, yh = dy & 1;
  const unsigned char *s = src + line_step * (y + (dy >> 1)) + x + (dx >> 1);
  unsigned char *d = dst + line_step * y + x;
  for (int j = 0; j < height; j++) {
    for (int i = 0; i < width; i++) {
      int v;
      if (!xh && !yh)
        v = s[i];
      else if (xh && !yh)
        v = (s[i] + s[i + 1] + 1) >> 1;
      else if (!xh && yh)
        v = (s[i] + s[i + line_step] + 1) >> 1;
      else
        v = (s[i] + s[i + 1] + s[i + line_step] + s[i + line_step + 1] + 2) >> 2;
      d[i] = (unsigned char)(average ? (d[i] + v + 1) >> 1 : v);
    }
    s += row_step;
    d += row_step;
  }
}

static int clampi(int v, int lo, int hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// Whether the area of recon_plane with these arguments lies inside the
// plane, so that it is predicted in place; returns the offset of its first
// sample from the plane's first sample.
static inline bool area_inside(int pw, int ph, int src_offset, int line_step, int row_step,
                               int width, int height, int x, int y, int dx, int dy, long *start) {
  const int col0 = x + (dx >> 1);
  const long first = (long)src_offset + (long)line_step * (y + (dy >> 1));
  const long last = first + (long)row_step * (height - 1) + (long)line_step * (dy & 1);
  *start = first + col0;
  return col0 >= 0 && col0 + width - 1 + (dx & 1) < pw && first >= 0 && last + pw <= (long)pw * ph;
}

// recon_comp on one plane of pw x ph samples. src is the plane's first
// sample; src_offset (0 or row_step / 2) selects the bottom field. An area
// that lies inside the plane is predicted in place; any other is first
// copied with clamped positions.
static void recon_plane(const unsigned char *src, int src_offset, int pw, int ph, unsigned char *dst,
                        int line_step, int row_step, int width, int height, int x, int y, int dx,
                        int dy, int average) {
  int xh = dx & 1, yh = dy & 1;
  int col0 = x + (dx >> 1);
  long first = (long)src_offset + (long)line_step * (y + (dy >> 1));  // offset of the first row
  long start;
  if (line_step >= 0 && row_step >= 0 &&
      area_inside(pw, ph, src_offset, line_step, row_step, width, height, x, y, dx, dy, &start)) {
    recon_comp(src + src_offset, dst, line_step, row_step, width, height, x, y, dx, dy, average);
    return;
  }

  // Every row offset of this call is a whole number of lines, and rows
  // reached with a line step of two lines stay on their own field's lines.
  if (pw <= 0 || ph <= 0 || width > 16 || height > 16 || line_step <= 0 || row_step <= 0 ||
      line_step % pw || row_step % line_step || src_offset % pw)
    return;  // never asked for by reconstruct: nothing sensible to predict
  int step = line_step / pw;
  int lo = (src_offset / pw) % step;
  int hi = lo + ((ph - 1 - lo) / step) * step;
  unsigned char tmp[32][17];  // rows 2k and 2k+1: row k and its vertical neighbour
  for (int k = 0; k < height; k++) {
    for (int j = 0; j <= yh; j++) {
      long line = (first + (long)row_step * k + (long)line_step * j) / pw;
      const unsigned char *row = src + (line < lo ? lo : (line > hi ? hi : line)) * pw;
      for (int i = 0; i < width + xh; i++)
        tmp[2 * k + j][i] = row[clampi(col0 + i, 0, pw - 1)];
    }
  }
  pred_area(&tmp[0][0], 17, 34, dst + line_step * y + x, row_step, width, height, xh, yh, average);
}

#if defined(__SSE2__)
// recon for a 16-sample-wide area of a 4:2:0 picture whose three planes'
// areas lie inside the reference: one bounds test per plane, the luminance
// rows in one loop and the two chrominance planes together in another.
// Returns false, having written nothing, when the area is not of that kind.
static inline __attribute__((always_inline)) bool recon_420_inside(const FramePlanes *src, int src_field, const FramePlanes *dst,
                             int dst_field, int line_step, int row_step, int height, int x, int y,
                             int dx, int dy, int average, const DecoderState *state) {
  const int W = state->coded_width, CW = state->chroma_width;
  if (2 * CW != W || 2 * state->chroma_height != state->coded_height || line_step <= 0 ||
      row_step <= 0 || (height != 16 && height != 8))
    return false;
  const int c_line = line_step >> 1, c_row = row_step >> 1, c_height = height >> 1;
  const int cx = x >> 1, cy = y >> 1, cdx = dx / 2, cdy = dy / 2;
  long ls, cs;
  if (!area_inside(W, state->coded_height, src_field ? row_step >> 1 : 0, line_step, row_step, 16,
                   height, x, y, dx, dy, &ls) ||
      !area_inside(CW, state->chroma_height, src_field ? c_row >> 1 : 0, c_line, c_row, 8,
                   c_height, cx, cy, cdx, cdy, &cs))
    return false;
  const long ld = (long)line_step * y + x + (dst_field ? row_step >> 1 : 0);
  const long cd = (long)c_line * cy + cx + (dst_field ? c_row >> 1 : 0);
  luma_rows[((dx & 1) << 2) | ((dy & 1) << 1) | (average ? 1 : 0)](
      (*src)[0] + ls, line_step, row_step, (*dst)[0] + ld, row_step, height);
  chroma_rows[((cdx & 1) << 2) | ((cdy & 1) << 1) | (average ? 1 : 0)](
      (*src)[1] + cs, (*src)[2] + cs, c_line, c_row, (*dst)[1] + cd, (*dst)[2] + cd, c_row,
      c_height);
  return true;
}
#endif

void recon(const FramePlanes *src, int src_field, const FramePlanes *dst, int dst_field,
           int line_step, int row_step, int width, int height, int x, int y, int dx, int dy,
           int average, DecoderState *state) {
#if defined(__SSE2__)
  if (!_mpeg2_reference_path && width == 16 &&
      recon_420_inside(src, src_field, dst, dst_field, line_step, row_step, height, x, y, dx, dy,
                       average, state))
    return;
#endif
  // luminance
  recon_plane((*src)[0], src_field ? row_step >> 1 : 0, state->coded_width, state->coded_height,
              (*dst)[0] + (dst_field ? row_step >> 1 : 0), line_step, row_step, width, height, x,
              y, dx, dy, average);

  // chrominance: halved horizontally unless 4:4:4, vertically for 4:2:0. The
  // chroma format is taken from the planes themselves, which a later
  // sequence extension cannot change.
  if (state->chroma_width < state->coded_width) {
    line_step >>= 1;
    row_step >>= 1;
    width >>= 1;
    x >>= 1;
    dx /= 2;
  }
  if (state->chroma_height < state->coded_height) {
    height >>= 1;
    y >>= 1;
    dy /= 2;
  }
  for (int cc = 1; cc < 3; cc++)
    recon_plane((*src)[cc], src_field ? row_step >> 1 : 0, state->chroma_width,
                state->chroma_height, (*dst)[cc] + (dst_field ? row_step >> 1 : 0), line_step,
                row_step, width, height, x, y, dx, dy, average);
}

// One prediction call of reconstruct: width 16, row step two frame lines.
static void pred(const FramePlanes *ref, int src_field, int dst_field, int line_step, int height,
                 int y, int mb_x, int dx, int dy, int average, DecoderState *state) {
  recon(ref, src_field, &state->new_frame, dst_field, line_step, 2 * state->coded_width, 16, height,
        mb_x, y, dx, dy, average, state);
}

// Frame prediction in a frame picture: both fields with the same vector, each
// with its own weight. When the weights agree (always, but in spatially
// scalable pictures) the sixteen lines are one area of the frame and go in
// one call; the straightforward code predicts field by field.
static void pred_frame(const FramePlanes *ref, int W, int mb_y, int mb_x, int dx, int dy,
                       int top_weight, int bottom_weight, DecoderState *state) {
  if (top_weight == bottom_weight && top_weight < 2 && !_mpeg2_reference_path) {
#if defined(__SSE2__)
    // The commonest prediction, a whole macroblock of a 4:2:0 frame picture
    // from one vector, goes to the row loops with the arguments known here.
    if (recon_420_inside(ref, 0, &state->new_frame, 0, W, W, 16, mb_x, mb_y, dx, dy, top_weight,
                         state))
      return;
#endif
    recon(ref, 0, &state->new_frame, 0, W, W, 16, 16, mb_x, mb_y, dx, dy, top_weight, state);
    return;
  }
  if (top_weight < 2)
    pred(ref, 0, 0, W, 8, mb_y, mb_x, dx, dy, top_weight, state);
  if (bottom_weight < 2)
    pred(ref, 1, 1, W, 8, mb_y, mb_x, dx, dy, bottom_weight, state);
}

static void invalid_motion_type() {
  std::printf("invalid motion_type\n");
}

void reconstruct(int mb_x, int mb_y, int macroblock_type, int motion_type, int PMV[2][2][2],
                 int motion_vertical_field_select[2][2], int dmvector[2], int weight_type,
                 DecoderState *state) {
  const int W = state->coded_width;
  const bool frame_pic = state->picture_structure == FRAME_PICTURE;
  const bool forward = (macroblock_type & MB_FORWARD) != 0;
  int top_weight = weight_type % 3;
  int bottom_weight = weight_type / 3;
  int DMV[2][2];

  // The destination must lie inside new_frame whatever the caller passes.
  if (mb_x < 0 || mb_y < 0 || mb_x + 16 > W ||
      mb_y + 16 > (frame_pic ? state->coded_height : state->coded_height / 2))
    return;

  if (forward || state->pict_type == P_TYPE) {
    const FramePlanes *old = &state->old_ref_frame;
    if (frame_pic) {
      if (motion_type == MC_FRAME || !forward) {
        pred_frame(old, W, mb_y, mb_x, PMV[0][0][0], PMV[0][0][1], top_weight, bottom_weight,
                   state);
      } else if (motion_type == MC_FIELD) {
        if (top_weight < 2)
          pred(old, motion_vertical_field_select[0][0], 0, 2 * W, 8, mb_y >> 1, mb_x,
               PMV[0][0][0], PMV[0][0][1] >> 1, top_weight, state);
        if (bottom_weight < 2)
          pred(old, motion_vertical_field_select[1][0], 1, 2 * W, 8, mb_y >> 1, mb_x,
               PMV[1][0][0], PMV[1][0][1] >> 1, bottom_weight, state);
      } else if (motion_type == MC_DMV) {
        int ux = PMV[0][0][0], uy = PMV[0][0][1] >> 1;
        calc_DMV(DMV, dmvector, ux, uy, state);
        if (top_weight < 2) {
          pred(old, 0, 0, 2 * W, 8, mb_y >> 1, mb_x, ux, uy, 0, state);
          pred(old, 1, 0, 2 * W, 8, mb_y >> 1, mb_x, DMV[0][0], DMV[0][1], 1, state);
        }
        if (bottom_weight < 2) {
          pred(old, 1, 1, 2 * W, 8, mb_y >> 1, mb_x, ux, uy, 0, state);
          pred(old, 0, 1, 2 * W, 8, mb_y >> 1, mb_x, DMV[1][0], DMV[1][1], 1, state);
        }
      } else {
        invalid_motion_type();
      }
    } else {
      const int c = state->picture_structure == BOTTOM_FIELD ? 1 : 0;
      // The opposite-parity field of a P frame's second field is its first field.
      auto field_ref = [&](int f) -> const FramePlanes * {
        return (state->pict_type == P_TYPE && state->second_field && f != c) ? &state->ref_frame
                                                                            : old;
      };
      if (motion_type == MC_FIELD || !forward) {
        int f0 = motion_vertical_field_select[0][0];
        if (top_weight < 2)
          pred(field_ref(f0), f0, 0, 2 * W, 16, mb_y, mb_x, PMV[0][0][0], PMV[0][0][1],
               top_weight, state);
      } else if (motion_type == MC_16X8) {
        int f0 = motion_vertical_field_select[0][0], f1 = motion_vertical_field_select[1][0];
        if (top_weight < 2) {
          pred(field_ref(f0), f0, 0, 2 * W, 8, mb_y, mb_x, PMV[0][0][0], PMV[0][0][1],
               top_weight, state);
          pred(field_ref(f1), f1, 0, 2 * W, 8, mb_y + 8, mb_x, PMV[1][0][0], PMV[1][0][1],
               top_weight, state);
        }
      } else if (motion_type == MC_DMV) {
        calc_DMV(DMV, dmvector, PMV[0][0][0], PMV[0][0][1], state);
        const FramePlanes *q = state->second_field ? &state->ref_frame : old;
        pred(old, c, 0, 2 * W, 16, mb_y, mb_x, PMV[0][0][0], PMV[0][0][1], 0, state);
        pred(q, 1 - c, 0, 2 * W, 16, mb_y, mb_x, DMV[0][0], DMV[0][1], 1, state);
      } else {
        invalid_motion_type();
      }
    }
    top_weight = bottom_weight = 1;
  }

  if (macroblock_type & MB_BACKWARD) {
    const FramePlanes *ref = &state->ref_frame;
    if (frame_pic) {
      if (motion_type == MC_FRAME) {
        pred_frame(ref, W, mb_y, mb_x, PMV[0][1][0], PMV[0][1][1], top_weight, bottom_weight,
                   state);
      } else {
        if (top_weight < 2)
          pred(ref, motion_vertical_field_select[0][1], 0, 2 * W, 8, mb_y >> 1, mb_x,
               PMV[0][1][0], PMV[0][1][1] >> 1, top_weight, state);
        if (bottom_weight < 2)
          pred(ref, motion_vertical_field_select[1][1], 1, 2 * W, 8, mb_y >> 1, mb_x,
               PMV[1][1][0], PMV[1][1][1] >> 1, bottom_weight, state);
      }
    } else {
      if (motion_type == MC_FIELD) {
        pred(ref, motion_vertical_field_select[0][1], 0, 2 * W, 16, mb_y, mb_x, PMV[0][1][0],
             PMV[0][1][1], top_weight, state);
      } else if (motion_type == MC_16X8) {
        pred(ref, motion_vertical_field_select[0][1], 0, 2 * W, 8, mb_y, mb_x, PMV[0][1][0],
             PMV[0][1][1], top_weight, state);
        pred(ref, motion_vertical_field_select[1][1], 0, 2 * W, 8, mb_y + 8, mb_x, PMV[1][1][0],
             PMV[1][1][1], top_weight, state);
      } else {
        invalid_motion_type();
      }
    }
  }
}
