// Picture decoding: getpicture arranges the frame stores for one picture
// (reference rotation, field offsets), runs the macroblock loop and outputs
// the frame that is complete in display order; getMBs walks the slices and
// macroblocks, handles skipped macroblocks, resynchronises at the next
// slice after a bitstream error and conceals the macroblocks that no slice
// supplied; addblock writes one transformed block.
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "getbits.h"
#include "getblk.h"
#include "gethdr.h"
#include "getpic.h"
#include "getvlc.h"
#include "idct.h"
#include "motion.h"
#include "recon.h"
#include "spatscal.h"
#include "store.h"

// Weight type by spatial_temporal_weight_code_table_index - 1 and code.
static const unsigned char stwc_table[3][4] = {{6, 3, 7, 4}, {2, 1, 5, 4}, {2, 5, 7, 4}};
// spatial_temporal_weight_class by weight type.
static const unsigned char stwclass_table[9] = {0, 1, 2, 1, 1, 2, 3, 3, 4};

// ---------------------------------------------------------------------------
// Picture driver

static void skip_slices(DecoderState *state);

void note_damage(DecoderState *state) {
  if (state->picture_damaged)
    state->damaged_pictures++;
  state->picture_damaged = 0;
}

void pass_over_picture(DecoderState *state) {
  state->picture_damaged = 1;
  // Any picture but a B picture may be a reference frame that later
  // pictures predict from: when it is the first of a closed group, the B
  // pictures after the next one predict from it too.
  if (state->pict_type != B_TYPE)
    state->intact_refs = 0;
  state->closed_gop = 0;
  skip_slices(state);
  note_damage(state);
}

int skip_undecodable_picture(DecoderState *state) {
  if (state->no_coding_values) {
    pass_over_picture(state);
    return 1;
  }
  if (state->pict_type >= I_TYPE && state->pict_type <= D_TYPE)
    return 0;
  std::fprintf(stderr, "reserved picture_coding_type %d: picture skipped\n", state->pict_type);
  pass_over_picture(state);
  return 1;
}

// Whether a field picture completes the frame of the pending first field:
// the other parity, and a type that may follow (I then I or P, P then P, B
// then B).
static int pairs_with_first_field(const DecoderState *state) {
  if (state->picture_structure == FRAME_PICTURE ||
      state->picture_structure == state->first_field_structure)
    return 0;
  if (state->first_field_type == I_TYPE)
    return state->pict_type == I_TYPE || state->pict_type == P_TYPE;
  return state->pict_type == state->first_field_type;
}

// Drops the pending first field, whose partner never came: the stream is
// damaged there, and the field counts as a damaged picture, unless it did
// already. A reference field gives its frame store back, so that the
// references are those from before it, and the B pictures that predict from
// the lost frame are not shown.
static void drop_lone_field(DecoderState *state) {
  if (!state->first_field_damaged)
    state->damaged_pictures++;
  if (state->first_field_type != B_TYPE) {
    for (int cc = 0; cc < 3; cc++) {
      unsigned char *tmp = state->old_ref_frame[cc];
      state->old_ref_frame[cc] = state->ref_frame[cc];
      state->ref_frame[cc] = tmp;
    }
    state->ref_frames_decoded--;
    state->intact_refs = 0;
  }
  state->second_field = 0;
}

void getpicture(int framenum, DecoderState *state) {
  const int frame_picture = state->picture_structure == FRAME_PICTURE;
  state->picture_dropped = 0;
  // The first picture after a closed group's header is the group's first
  // reference; any picture after it is not, whatever became of it.
  const int opens_closed_group = state->closed_gop;
  state->closed_gop = 0;
  // Field pictures address half of the frame's macroblock rows; a frame of an
  // odd number of rows (a progressive geometry) cannot hold two fields, so
  // such a field picture is passed over and no frame is made of it.
  if (!frame_picture && (state->mb_height & 1) != 0) {
    std::fputs("field picture in a progressive sequence: picture skipped\n", stderr);
    pass_over_picture(state);
    state->picture_dropped = 1;
    return;
  }
  if (state->second_field && !pairs_with_first_field(state)) {
    // The pending first field lost its partner: this picture starts a new frame.
    std::printf("odd number of field pictures\n");
    drop_lone_field(state);
  }
  // A B picture is shown only when both its references were decoded: one
  // that predicts from a reference never decoded (a stream that starts
  // inside an open group of pictures) or lost (a dropped reference field, a
  // picture lost or passed over) would show a prediction from the wrong
  // picture, and would leave before the reference that precedes it in
  // display order. The leading B pictures of a closed group predict
  // backward only and are decoded, once the group's first reference is.
  if (state->pict_type == B_TYPE && state->intact_refs < 2) {
    skip_slices(state);
    state->picture_dropped = 1;
    note_damage(state);
    return;
  }
  if (!frame_picture && !state->second_field) {
    state->first_field_structure = state->picture_structure;
    state->first_field_type = state->pict_type;
  }

  const int new_reference = state->pict_type != B_TYPE && !state->second_field;
  if (new_reference) {
    state->ref_frames_decoded++;
    // The first reference of a closed group is all that the B pictures
    // after it need.
    state->intact_refs = opens_closed_group || state->intact_refs > 0 ? 2 : 1;
  }
  for (int cc = 0; cc < 3; cc++) {
    if (state->pict_type == B_TYPE) {
      state->new_frame[cc] = state->aux_frame[cc];
    } else {
      if (new_reference) {
        unsigned char *tmp = state->old_ref_frame[cc];
        state->old_ref_frame[cc] = state->ref_frame[cc];
        state->ref_frame[cc] = tmp;
      }
      state->new_frame[cc] = state->ref_frame[cc];
    }
    if (state->picture_structure == BOTTOM_FIELD)
      state->new_frame[cc] += cc == 0 ? state->coded_width : state->chroma_width;
  }

  // getspatref itself checks that the lower-layer buffers exist and fit.
  if (state->base_layer->spatial_picture && !state->second_field)
    getspatref(state);

  getMBs(framenum, state);

  if (framenum != 0) {
    if (frame_picture || state->second_field) {
      FramePlanes *out = state->pict_type == B_TYPE ? &state->aux_frame : &state->old_ref_frame;
      storeframe(out, framenum - 1, state);
    } else {
      display_second_field(state);
    }
  }

  if (!frame_picture)
    state->second_field ^= 1;
  state->first_field_damaged = state->second_field && state->picture_damaged;
  note_damage(state);
}

int putlast(int framenum, DecoderState *state) {
  if (state->second_field) {
    std::printf("last frame incomplete, not stored\n");
    drop_lone_field(state);
  }
  // The last reference frame has not been output yet; when no reference
  // picture was decoded at all there is nothing to show.
  if (state->ref_frames_decoded <= 0)
    return 0;
  storeframe(&state->ref_frame, framenum - 1, state);
  return 1;
}

// ---------------------------------------------------------------------------
// Blocks

void clearblock(int block_number, DecoderState *state) {
#if defined(__SSE2__)
  // Eight 16-byte stores; the compiler's memset of 128 bytes is a string
  // instruction with a start-up cost several times that.
  __m128i *p = (__m128i *)state->layer->block[block_number];
  const __m128i zero = _mm_setzero_si128();
  // Written out: a loop here would be turned back into the memset.
  _mm_storeu_si128(p + 0, zero);
  _mm_storeu_si128(p + 1, zero);
  _mm_storeu_si128(p + 2, zero);
  _mm_storeu_si128(p + 3, zero);
  _mm_storeu_si128(p + 4, zero);
  _mm_storeu_si128(p + 5, zero);
  _mm_storeu_si128(p + 6, zero);
  _mm_storeu_si128(p + 7, zero);
#else
  std::memset(state->layer->block[block_number], 0, sizeof state->layer->block[block_number]);
#endif
}

void sumblock(int block_number, DecoderState *state) {
  int16_t *dst = state->base_layer->block[block_number];
  const int16_t *src = state->enhancement_layer->block[block_number];
  for (int i = 0; i < 64; i++)
    dst[i] = (int16_t)(dst[i] + src[i]);
}

// Where block block_number of the macroblock at (mb_x, mb_y) lies in
// new_frame; *pstride is the distance between its rows.
static inline unsigned char *block_dest(int block_number, int mb_x, int mb_y, int dct_type,
                                        const DecoderState *state, int *pstride) {
  const int frame_picture = state->picture_structure == FRAME_PICTURE;
  const int v = (block_number >> 1) & 1;
  if (block_number < 4) {
    const int w = state->coded_width;
    const int x = mb_x + ((block_number & 1) << 3);
    if (!frame_picture) {
      *pstride = w << 1;
      return state->new_frame[0] + 2 * w * (mb_y + 8 * v) + x;
    }
    if (dct_type) {
      *pstride = w << 1;
      return state->new_frame[0] + w * (mb_y + v) + x;
    }
    *pstride = w;
    return state->new_frame[0] + w * (mb_y + 8 * v) + x;
  }
  const int cc = (block_number & 1) + 1;
  const int w = state->chroma_width;
  int x = state->chroma_format == CHROMA444 ? mb_x : mb_x >> 1;
  const int y = state->chroma_format == CHROMA420 ? mb_y >> 1 : mb_y;
  x += ((block_number >> 3) & 1) << 3;
  if (!frame_picture) {
    *pstride = w << 1;
    return state->new_frame[cc] + 2 * w * (y + 8 * v) + x;
  }
  if (dct_type && state->chroma_format != CHROMA420) {
    *pstride = w << 1;
    return state->new_frame[cc] + w * (y + v) + x;
  }
  *pstride = w;
  return state->new_frame[cc] + w * (y + 8 * v) + x;
}

#if defined(__SSE2__)
// The fast form of the block write, two rows per register. The transform's
// results lie in -256..255, so a saturating pack does what the clip table
// does.
static inline void put_block_sse2(const int16_t *bp, unsigned char *d, int stride, int add) {
  const __m128i *c = (const __m128i *)bp;
  if (add) {
    const __m128i zero = _mm_setzero_si128();
    for (int row = 0; row < 8; row += 2, c += 2, d += 2 * stride) {
      const __m128i p0 = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)d), zero);
      const __m128i p1 = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(d + stride)), zero);
      const __m128i s = _mm_packus_epi16(_mm_add_epi16(p0, _mm_loadu_si128(c)),
                                         _mm_add_epi16(p1, _mm_loadu_si128(c + 1)));
      _mm_storel_epi64((__m128i *)d, s);
      _mm_storeh_pd((double *)(d + stride), _mm_castsi128_pd(s));
    }
  } else {
    const __m128i bias = _mm_set1_epi16(128);
    for (int row = 0; row < 8; row += 2, c += 2, d += 2 * stride) {
      const __m128i s = _mm_packus_epi16(_mm_add_epi16(_mm_loadu_si128(c), bias),
                                         _mm_add_epi16(_mm_loadu_si128(c + 1), bias));
      _mm_storel_epi64((__m128i *)d, s);
      _mm_storeh_pd((double *)(d + stride), _mm_castsi128_pd(s));
    }
  }
}
#endif

void addblock(int block_number, int mb_x, int mb_y, int dct_type, int add, DecoderState *state) {
  int stride;
  unsigned char *rfp = block_dest(block_number, mb_x, mb_y, dct_type, state, &stride);
  const int16_t *bp = state->layer->block[block_number];
#if defined(__SSE2__)
  if (!_mpeg2_reference_path) {
    put_block_sse2(bp, rfp, stride, add);
    return;
  }
#endif
  const unsigned char *clp = _mpeg2_clip;
  for (int row = 0; row < 8; row++, rfp += stride, bp += 8) {
    if (add)
      for (int i = 0; i < 8; i++)
        rfp[i] = clp[bp[i] + rfp[i]];
    else
      for (int i = 0; i < 8; i++)
        rfp[i] = clp[bp[i] + 128];
  }
}

// One block of an MPEG-1 D picture: the intra DC alone, no end_of_block.
static void getdcblock(int block_number, int dc_dct_pred[3], DecoderState *state) {
  const int cc = block_number < 4 ? 0 : (block_number & 1) + 1;
  int val = dc_dct_pred[cc] + (cc == 0 ? getDClum(state) : getDCchrom(state));
  // A damaged stream can run the predictor beyond the sample range.
  if (val > 255)
    val = 255;
  if (val < -256)
    val = -256;
  dc_dct_pred[cc] = val;
  state->layer->block[block_number][0] = (int16_t)(val * 8);
}

// ---------------------------------------------------------------------------
// Macroblock modes

// macroblock_modes' body, inlined into the macroblock loop.
static inline __attribute__((always_inline)) void read_modes(
    int *pmacroblock_type, int *pweight_type, int *pstwclass, int *pmotion_type,
    int *pmotion_vector_count, int *pmv_format, int *pdmv, int *pmvscale, int *pdct_type,
    DecoderState *state) {
  const int macroblock_type = getMBtype(state);
  if (state->fault)
    return;

  int weight_type;
  if (macroblock_type & MB_WEIGHT_CODE) {
    const int index = state->spatial_temporal_weight_code_table_index;
    weight_type = (index < 1 || index > 3) ? 4 : stwc_table[index - 1][getbits(2, state)];
  } else {
    weight_type = (macroblock_type & MB_COMPATIBLE) ? 8 : 0;
  }
  const int stwclass = stwclass_table[weight_type];

  const int frame_picture = state->picture_structure == FRAME_PICTURE;
  int motion_type = 0;
  if (macroblock_type & (MB_FORWARD | MB_BACKWARD)) {
    if (frame_picture && state->frame_pred_frame_dct) {
      motion_type = MC_FRAME;
    } else {
      motion_type = getbits(2, state);
      if (motion_type == 0) {
        stream_error("Invalid motion_type\n", state);
        return;
      }
    }
  } else if ((macroblock_type & MB_INTRA) && state->concealment_motion_vectors) {
    motion_type = frame_picture ? MC_FRAME : MC_FIELD;
  }

  int motion_vector_count, mv_format;
  if (frame_picture) {
    motion_vector_count = (motion_type == MC_FIELD && stwclass < 2) ? 2 : 1;
    mv_format = motion_type == MC_FRAME ? MV_FRAME : MV_FIELD;
  } else {
    motion_vector_count = motion_type == MC_16X8 ? 2 : 1;
    mv_format = MV_FIELD;
  }
  const int dmv = motion_type == MC_DMV;
  const int mvscale = mv_format == MV_FIELD && frame_picture;

  int dct_type = 0;
  if (frame_picture && !state->frame_pred_frame_dct &&
      (macroblock_type & (MB_PATTERN | MB_INTRA)))
    dct_type = getbits(1, state);

  *pmacroblock_type = macroblock_type;
  *pweight_type = weight_type;
  *pstwclass = stwclass;
  *pmotion_type = motion_type;
  *pmotion_vector_count = motion_vector_count;
  *pmv_format = mv_format;
  *pdmv = dmv;
  *pmvscale = mvscale;
  *pdct_type = dct_type;
}

void macroblock_modes(int *pmacroblock_type, int *pweight_type, int *pstwclass, int *pmotion_type,
                      int *pmotion_vector_count, int *pmv_format, int *pdmv, int *pmvscale,
                      int *pdct_type, DecoderState *state) {
  read_modes(pmacroblock_type, pweight_type, pstwclass, pmotion_type, pmotion_vector_count,
             pmv_format, pdmv, pmvscale, pdct_type, state);
}

// ---------------------------------------------------------------------------
// Macroblock loop

// Passes over the slices of a picture that is not decoded, leaving the
// reader on the start code that ends them. They come in order: a slice that
// does not come after the one before it starts a picture whose picture
// start code was lost (that slice is then read, and the reader stands in its
// data). A stray start code among them (see ends_picture_data) is said and
// passed over; when a slice of the picture follows it, the picture is
// damaged.
static void skip_slices(DecoderState *state) {
  int row = 0, start = -1;  // where the last slice passed over starts
  bool after_stray = false;
  int said = 0;  // a lost picture after the stray start codes was said by them
  for (;;) {
    startcode(state);
    const unsigned int code = showbits(32, state);
    if (code < SLICE_START_CODE_MIN || code > SLICE_START_CODE_MAX) {
      if (ends_picture_data(code))
        return;
      flushbits(32, state);
      said |= report_stray_start_code(code, state);
      after_stray = true;
      continue;
    }
    flushbits(32, state);
    const int slice_row = (int)(code & 255);
    // After a sequence header that changed the picture format, the slice
    // header is read by the syntax that header gives, which need not be the
    // picture's: its first macroblock is not known, and the slices are told
    // apart by their rows alone.
    const int slice_start = state->format_changed ? -1 : slice_start_outside_picture(code, state);
    if (row != 0 && !slice_comes_after(slice_row, slice_start, row, start)) {
      state->last_slice_row = row;
      state->last_slice_start = start;
      slice_outside_picture(code, slice_start, said, state);
      return;
    }
    if (after_stray)
      state->picture_damaged = 1;
    after_stray = false;
    said = 0;
    row = slice_row;
    if (slice_start >= 0)
      start = slice_start;
  }
}

// Fills the macroblocks first to last - 1 of the picture being decoded, which
// no slice supplied (lost, or given up after a bitstream error), with the
// co-located samples of the reference picture before it (of the same field
// for a field picture), or with mid-grey when no reference picture was
// decoded before it. The picture counts as damaged.
static void conceal_macroblocks(int first, int last, DecoderState *state) {
  state->picture_damaged = 1;
  // The reference frame before this picture: old_ref_frame both for a B
  // picture and, after the rotation, for a reference picture; it holds a
  // decoded picture once two reference frames were begun.
  const int have_reference = state->ref_frames_decoded >= 2;
  const int field = state->picture_structure != FRAME_PICTURE;
  const int mb_width = state->mb_width;
  for (int cc = 0; cc < 3; cc++) {
    const int width = cc == 0 ? state->coded_width : state->chroma_width;
    // Samples of one macroblock across and down in this component.
    const int mb_w = cc == 0 || state->chroma_format == CHROMA444 ? 16 : 8;
    const int mb_h = cc == 0 || state->chroma_format != CHROMA420 ? 16 : 8;
    const size_t stride = field ? 2 * (size_t)width : (size_t)width;
    unsigned char *const dst = state->new_frame[cc];
    const unsigned char *const src =
        state->old_ref_frame[cc] + (state->picture_structure == BOTTOM_FIELD ? width : 0);
    for (int a = first; a < last;) {
      const int row = a / mb_width, col = a - row * mb_width;
      const int count = last - a < mb_width - col ? last - a : mb_width - col;
      for (int y = 0; y < mb_h; y++) {
        const size_t at = (size_t)(row * mb_h + y) * stride + (size_t)col * mb_w;
        if (have_reference)
          std::memcpy(dst + at, src + at, (size_t)count * mb_w);
        else
          std::memset(dst + at, 128, (size_t)count * mb_w);
      }
      a += count;
    }
  }
}

// Whether code is the start code of a slice below the last of the picture's
// rows macroblock rows. (The vertical position extension only exists in
// pictures taller than the decoder takes, so the code alone gives the
// position.)
static inline bool slice_below(unsigned int code, int rows) {
  return code >= SLICE_START_CODE_MIN && code <= SLICE_START_CODE_MAX && (int)(code & 255) > rows;
}

// Passes over the slice whose start code is next, one that lies below the
// picture: the picture is damaged, which is said once per picture.
static void pass_over_slice_below(unsigned int code, bool *reported, DecoderState *state) {
  state->picture_damaged = 1;
  if (!*reported && !state->quiet)
    std::fprintf(stderr, "slice at vertical position %d lies below the picture: passed over\n",
                 (int)(code & 255));
  *reported = true;
  flushbits(32, state);
}

// The slice being decoded goes on past the picture's last macroblock: it is
// given up there, and the picture is damaged, which is said once per picture.
__attribute__((cold, noinline)) static void overrun_picture(bool *reported, DecoderState *state) {
  state->picture_damaged = 1;
  if (!*reported && !state->quiet)
    std::printf("Too many macroblocks in picture\n");
  *reported = true;
  state->fault = 1;  // resume at the next slice
}

// The slice before ends (at the next start code, where a damaged slice read
// beyond it). Out of line, as the reports are: once a slice, it keeps the
// macroblock loop's code as it was.
__attribute__((noinline)) static void end_slice(DecoderState *state) {
  if (end_slice_data(state) && !state->fault)
    stream_error("Slice data runs into the next start code\n", state);
}

// The slice's start code is read: its data begins.
__attribute__((noinline)) static void begin_slice(DecoderState *state) {
  flushbits(32, state);
  bound_slice_data(state);
}

// The picture ends at a start code, where macroblocks first to last - 1 are
// still missing: they are concealed.
__attribute__((cold, noinline)) static void end_picture_early(int first, int last,
                                                              DecoderState *state) {
  std::printf("Premature end of picture\n");
  conceal_macroblocks(first, last, state);
}

// A slice that does not come after the last one of the picture (which
// started at row slice_start_row, macroblock slice_start), where the picture
// is complete or a stray start code stands before the slice, starts a
// picture whose picture start code was lost (said already when said is
// set). The picture being decoded ends there; the macroblocks from covered
// to N - 1 are missing.
__attribute__((cold, noinline)) static void slice_of_lost_picture(unsigned int code, int start,
                                                                  int slice_start_row,
                                                                  int slice_start, int said,
                                                                  int covered, int N,
                                                                  DecoderState *state) {
  end_slice_data(state);
  if (covered < N)
    end_picture_early(covered, N, state);
  state->last_slice_row = slice_start_row;
  state->last_slice_start = slice_start;
  slice_outside_picture(code, start, said, state);
}

// A stray start code (code, next in the stream; see ends_picture_data)
// between the slices of the picture: said and passed over. The picture is
// damaged when macroblocks remain (after its last slice the code lies
// between pictures, where it damages none). Returns 1 when a lost picture
// that starts after it is said by it.
__attribute__((cold, noinline)) static int pass_over_stray_start_code(unsigned int code,
                                                                      bool inside,
                                                                      DecoderState *state) {
  flushbits(32, state);
  if (inside)
    state->picture_damaged = 1;
  return report_stray_start_code(code, state);
}

// A slice starts at macroblock start, before macroblock reached, where the
// slice before it got to: no valid stream has slices that overlap, so the
// picture is damaged, which is said once per picture. The later slice is
// decoded over the earlier one's macroblocks.
__attribute__((cold, noinline)) static void note_overlap(int start, int reached, bool *reported,
                                                        DecoderState *state) {
  state->picture_damaged = 1;
  if (!*reported && !state->quiet)
    std::fprintf(stderr, "slice at macroblock %d starts before macroblock %d, where the slice "
                 "before it got to\n", start, reached);
  *reported = true;
}

// True when block bn of a non-intra macroblock was not coded, so that its
// transform is zero and the prediction stands as it is: the coefficients are
// all zero, and the mismatch control that saturate applies to MPEG-2 blocks
// (coefficient 63 set to 1) transforms to zero as well.
static inline int block_is_empty(int coded, int intra, const DecoderState *state) {
  return !coded && !intra && !state->reference_idct && !_mpeg2_reference_path;
}

void getMBs(int framenum, DecoderState *state) {
  LayerInput *const base = state->base_layer;

  if (base->scalable_mode == SC_DP) {
    // The second partition lives in an enhancement stream that is never fed;
    // without it no macroblock of the picture can be parsed.
    std::fputs("data partitioning is not supported: picture data skipped\n", stderr);
    state->layer = base;
    skip_slices(state);
    return;
  }

  int N = state->mb_width * state->mb_height;
  if (state->picture_structure != FRAME_PICTURE)
    N >>= 1;
  const int rows = N / state->mb_width;  // macroblock rows of the picture (of the field)
  bool below_reported = false, overrun_reported = false, overlap_reported = false;

  // Where the start code of a slice is lost, the next slice's data is read as
  // more of the slice before it. No valid stream has what that gives: a
  // skipped macroblock in an I picture (unless it is predicted from a lower
  // layer: a spatially scalable picture or an SNR enhancement), or in MPEG-2,
  // whose slices never leave their macroblock row, a macroblock beyond the
  // end of the slice's row. Either is a bitstream error there.
  const bool skips_allowed = state->pict_type != I_TYPE || base->spatial_picture ||
                             base->scalable_mode == SC_SNR;
  const bool slices_within_rows = base->mpeg2 != 0;
  int slice_row = 0;  // the macroblock row the current slice started in
  // The slice start code's row and the first macroblock of the last slice
  // that started inside the picture.
  int slice_start_row = 0, slice_start = -1;
  // A stray start code stands before the next slice (said: one that says a
  // lost picture after it).
  bool after_stray = false;
  int stray_said = 0;

  int address = 0, increment = 0;
  // The macroblock column and row of address, kept along with it (a
  // division per macroblock costs more than the bookkeeping).
  int mb_col = 0, mb_row = 0;
  // Every macroblock below covered has been decoded or concealed. It is
  // brought up to date at each slice start and picture end, from where the
  // run of macroblocks before stopped, so the macroblocks themselves cost
  // nothing; a slice that starts beyond it leaves a gap, which is concealed.
  int covered = 0;
  state->fault = 0;

  int macroblock_type = 0, weight_type = 0, stwclass = 0, motion_type = 0;
  int motion_vector_count = 0, mv_format = 0, dmv = 0, mvscale = 0, dct_type = 0;
  int coded_block_pattern = 0;
  int dc_dct_pred[3] = {0, 0, 0};
  int PMV[2][2][2];
  int motion_vertical_field_select[2][2] = {{0, 0}, {0, 0}};
  int dmvector[2] = {0, 0};
  std::memset(PMV, 0, sizeof PMV);

  const int block_count = state->block_count;
  const int frame_picture = state->picture_structure == FRAME_PICTURE;
  const bool fast = !_mpeg2_reference_path;
  // Whether the blocks that are not coded are passed over (see block_is_empty).
  const bool skip_empty = block_is_empty(0, 0, state);
  int block_sum[MAX_BLOCKS] = {0};  // sums of the coefficients of the MPEG-2 blocks decoded

  for (;;) {
    if (!state->progressive_sequence && frame_picture && address == (N >> 1) && framenum != 0 &&
        state->output_type == OUTPUT_RGB)
      display_second_field(state);

    state->layer = base;
    LayerInput *ld = base;
    bool resync = false;

    if (increment == 0) {
      if (showbits(23, state) == 0 || state->fault) {
        resync = true;
      } else if (address >= N) {
        overrun_picture(&overrun_reported, state);
        resync = true;
      } else {
        increment = getMBA(state);
        if (state->fault) {
          resync = true;
        } else if (increment > 1 && !skips_allowed) {
          stream_error("Skipped macroblocks in an I picture\n", state);
          resync = true;
        } else if (slices_within_rows &&
                   (mb_row != slice_row || mb_col + increment > state->mb_width)) {
          stream_error("Slice runs past the end of its macroblock row\n", state);
          resync = true;
        }
      }
    }

    while (resync) {
      // Slice start: the slice before ends (at the next start code, where a
      // damaged slice read beyond it); find the next slice and take its
      // first macroblock.
      end_slice(state);
      state->fault = 0;
      state->layer = base;
      if (address > covered)
        covered = address;
      startcode(state);
      const unsigned int code = showbits(32, state);
      if (code < SLICE_START_CODE_MIN || code > SLICE_START_CODE_MAX) {
        if (!ends_picture_data(code)) {
          stray_said |= pass_over_stray_start_code(code, covered < N, state);
          after_stray = true;
          continue;
        }
        if (covered < N)
          end_picture_early(covered, N, state);
        return;
      }
      if (slice_below(code, rows)) {
        pass_over_slice_below(code, &below_reported, state);
        continue;
      }
      begin_slice(state);
      const int ext = getslicehdr(state);
      increment = getMBA(state);
      if (state->fault)
        continue;
      const int start = ((ext << 7) + (int)(code & 255) - 1) * state->mb_width + increment - 1;
      const int start_row = (int)(code & 255);
      if ((covered >= N || after_stray) &&
          !slice_comes_after(start_row, start, slice_start_row, slice_start)) {
        // The picture is complete, or a stray start code stands before this
        // slice, and the slice does not come after the one before it (by its
        // start code's row first, which damage does not change): it starts a
        // picture whose picture start code was lost.
        slice_of_lost_picture(code, start, slice_start_row, slice_start, stray_said, covered, N,
                              state);
        return;
      }
      after_stray = false;
      stray_said = 0;
      if (start < address)
        note_overlap(start, address, &overlap_reported, state);
      address = start;
      if (address > covered) {
        conceal_macroblocks(covered, address < N ? address : N, state);
        covered = address;
      }
      mb_row = address / state->mb_width;
      mb_col = address - mb_row * state->mb_width;
      slice_row = mb_row;
      if (address < N) {
        slice_start_row = start_row;
        slice_start = address;
      }
      increment = 1;
      dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
      std::memset(PMV, 0, sizeof PMV);
      resync = false;
    }

    if (address >= N) {
      overrun_picture(&overrun_reported, state);
      increment = 0;
      continue;
    }

    if (increment == 1) {
      // Coded macroblock.
      read_modes(&macroblock_type, &weight_type, &stwclass, &motion_type, &motion_vector_count,
                 &mv_format, &dmv, &mvscale, &dct_type, state);
      if (state->fault) {
        increment = 0;
        continue;
      }
      if (macroblock_type & MB_QUANT) {
        ld->quantiser_scale = quantiser_scale_for_code(getbits(5, state), state);
        if (state->fault) {
          increment = 0;
          continue;
        }
      }

      const int intra = macroblock_type & MB_INTRA;
      if ((macroblock_type & MB_FORWARD) || (intra && state->concealment_motion_vectors)) {
        if (ld->mpeg2)
          motion_vectors(PMV, dmvector, motion_vertical_field_select, 0, motion_vector_count,
                         mv_format, state->f_code[0][0], state->f_code[0][1], dmv, mvscale,
                         state);
        else
          motion_vector(PMV[0][0], dmvector, state->forw_r_size, state->forw_r_size, 0, 0,
                        state->full_forw, state);
        if (state->fault) {
          increment = 0;
          continue;
        }
      }
      if (macroblock_type & MB_BACKWARD) {
        if (ld->mpeg2)
          motion_vectors(PMV, dmvector, motion_vertical_field_select, 1, motion_vector_count,
                         mv_format, state->f_code[1][0], state->f_code[1][1], 0, mvscale, state);
        else
          motion_vector(PMV[0][1], dmvector, state->back_r_size, state->back_r_size, 0, 0,
                        state->full_back, state);
        if (state->fault) {
          increment = 0;
          continue;
        }
      }
      if (intra && state->concealment_motion_vectors)
        flushbits(1, state);  // marker bit

      if (macroblock_type & MB_PATTERN) {
        coded_block_pattern = getCBP(state);
        if (state->chroma_format == CHROMA422)
          coded_block_pattern = (coded_block_pattern << 2) | getbits(2, state);
        else if (state->chroma_format == CHROMA444)
          coded_block_pattern = (coded_block_pattern << 6) | getbits(6, state);
      } else {
        coded_block_pattern = intra ? (1 << block_count) - 1 : 0;
      }
      if (state->fault) {
        increment = 0;
        continue;
      }

      const int d_picture = state->pict_type == D_TYPE;
      // Only the coded blocks are cleared and decoded when the others are
      // passed over (the pattern's top bit is block 0); otherwise every
      // block is cleared.
      const unsigned all = (1u << block_count) - 1;
      const unsigned to_clear = skip_empty && !intra ? (unsigned)coded_block_pattern & all : all;
      for (unsigned m = to_clear; m;) {
        const int bit = 31 - __builtin_clz(m);
        m ^= 1u << bit;
        const int bn = block_count - 1 - bit;
        clearblock(bn, state);
        if (!((coded_block_pattern >> bit) & 1))
          continue;
        if (intra) {
          if (d_picture)
            getdcblock(bn, dc_dct_pred, state);
          else if (ld->mpeg2)
            block_sum[bn] = getmpg2intrablock(bn, dc_dct_pred, state);
          else
            getintrablock(bn, dc_dct_pred, state);
        } else {
          if (ld->mpeg2)
            block_sum[bn] = getmpg2interblock(bn, state);
          else
            getinterblock(bn, state);
        }
        if (state->fault)
          break;
      }
      if (state->fault) {
        increment = 0;
        continue;
      }
      // A D picture ends every macroblock with an end_of_macroblock bit.
      if (d_picture)
        flushbits(1, state);

      if (!intra)
        dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
      else if (!state->concealment_motion_vectors)
        std::memset(PMV, 0, sizeof PMV);

      if (state->pict_type == P_TYPE && !(macroblock_type & (MB_INTRA | MB_FORWARD))) {
        PMV[0][0][0] = PMV[0][0][1] = PMV[1][0][0] = PMV[1][0][1] = 0;
        if (frame_picture) {
          motion_type = MC_FRAME;
        } else {
          motion_type = MC_FIELD;
          motion_vertical_field_select[0][0] = state->picture_structure == BOTTOM_FIELD;
        }
      }
      if (stwclass == 4)
        std::memset(PMV, 0, sizeof PMV);
    } else {
      // Skipped macroblock: no block is coded.
      if (!skip_empty)
        for (int bn = 0; bn < block_count; bn++)
          clearblock(bn, state);
      coded_block_pattern = 0;
      dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
      if (state->pict_type == P_TYPE)
        PMV[0][0][0] = PMV[0][0][1] = PMV[1][0][0] = PMV[1][0][1] = 0;
      if (frame_picture) {
        motion_type = MC_FRAME;
      } else {
        motion_type = MC_FIELD;
        motion_vertical_field_select[0][0] = motion_vertical_field_select[0][1] =
            state->picture_structure == BOTTOM_FIELD;
      }
      weight_type = state->pict_type == I_TYPE ? 8 : 0;
      macroblock_type &= ~MB_INTRA;
    }

    // Reconstruction: prediction, then every block transformed and added.
    state->layer = base;
    const int mb_x = 16 * mb_col;
    const int mb_y = 16 * mb_row;
    address++;
    increment--;
    if (++mb_col == state->mb_width) {
      mb_col = 0;
      mb_row++;
    }
    const int intra = macroblock_type & MB_INTRA;
    if (!intra)
      reconstruct(mb_x, mb_y, macroblock_type, motion_type, PMV, motion_vertical_field_select,
                  dmvector, weight_type, state);
    if (skip_empty) {
      // The blocks to transform are the coded ones, or all of an intra
      // macroblock; they are transformed together (two at a time where the
      // processor allows), then written.
      const unsigned all = (1u << block_count) - 1;
      int16_t *blocks[MAX_BLOCKS];
      int numbers[MAX_BLOCKS];
      int n = 0;
      for (unsigned m = intra ? all : (unsigned)coded_block_pattern & all; m;) {
        const int bit = 31 - __builtin_clz(m);
        m ^= 1u << bit;
        const int bn = block_count - 1 - bit;
        int16_t *blk = base->block[bn];
        if (base->mpeg2)
          mismatch_control(blk, block_sum[bn]);
        blocks[n] = blk;
        numbers[n++] = bn;
      }
      idct_blocks_sse2(blocks, n);
      for (int i = 0; i < n; i++) {
#if defined(__SSE2__)
        int stride;
        unsigned char *dst = block_dest(numbers[i], mb_x, mb_y, dct_type, state, &stride);
        put_block_sse2(blocks[i], dst, stride, !intra);
#else
        addblock(numbers[i], mb_x, mb_y, dct_type, !intra, state);
#endif
      }
      continue;
    }
    for (int bn = 0; bn < block_count; bn++) {
      const int coded = (coded_block_pattern >> (block_count - 1 - bn)) & 1;
      if (block_is_empty(coded, intra, state))
        continue;
      int16_t *blk = base->block[bn];
      // The coefficients of a coded MPEG-2 block lie in range already, and
      // their sum came with them.
      if (base->mpeg2) {
        if (!fast)
          saturate(blk);
        else if (coded)
          mismatch_control(blk, block_sum[bn]);
        else
          saturate_sse2(blk);
      }
      if (state->reference_idct)
        idctref(blk);
      else if (fast)
        idct_sse2(blk);
      else
        idct(blk);
      addblock(bn, mb_x, mb_y, dct_type, !intra, state);
    }
  }
}
