// Motion vector decoding: each component is a motion_code, an optional
// residual of r_size bits and a predictor update with range wrap; dual-prime
// vectors are derived from the decoded vector and the dmvector differentials.
#include "motion.h"

#include "decoder.h"
#include "getbits.h"
#include "getvlc.h"

// r_size is f_code - 1; f_code 0 is forbidden and 1..15 are the only codes.
static inline bool valid_r_size(int r_size) {
  return r_size >= 0 && r_size <= 14;
}

// Updates one predictor component from motion_code and motion_residual.
// The wrap is tested only on the side the code moved the vector toward.
static inline __attribute__((always_inline)) void calcMV(int *pred, int r_size, int motion_code,
                                                         int motion_residual, int full_pel_vector) {
  int lim = 16 << r_size;
  int vec = full_pel_vector ? (*pred >> 1) : *pred;
  if (motion_code > 0) {
    vec += ((motion_code - 1) << r_size) + motion_residual + 1;
    if (vec >= lim)
      vec -= lim + lim;
  } else if (motion_code < 0) {
    vec -= ((-motion_code - 1) << r_size) + motion_residual + 1;
    if (vec < -lim)
      vec += lim + lim;
  }
  *pred = full_pel_vector ? vec * 2 : vec;
}

static inline int residual(int r_size, int motion_code, DecoderState *state) {
  return (r_size != 0 && motion_code != 0) ? getbits(r_size, state) : 0;
}

// motion_vector's body, inlined into both entries (one call per vector).
static inline __attribute__((always_inline)) void vector_pair(int *PMV, int *dmvector, int h_r_size,
                                                              int v_r_size, int dmv,
                                                              int field_vector_in_frame,
                                                              int full_pel_vector,
                                                              DecoderState *state) {
  if (!valid_r_size(h_r_size) || !valid_r_size(v_r_size)) {
    stream_error("Invalid f_code for motion vector\n", state);
    return;
  }
  int motion_code = getMV(state);
  int motion_residual = residual(h_r_size, motion_code, state);
  calcMV(&PMV[0], h_r_size, motion_code, motion_residual, full_pel_vector);
  if (dmv)
    dmvector[0] = getDMV(state);

  motion_code = getMV(state);
  motion_residual = residual(v_r_size, motion_code, state);
  if (field_vector_in_frame)
    PMV[1] >>= 1;
  calcMV(&PMV[1], v_r_size, motion_code, motion_residual, full_pel_vector);
  if (field_vector_in_frame)
    PMV[1] *= 2;
  if (dmv)
    dmvector[1] = getDMV(state);
}

void motion_vector(int *PMV, int *dmvector, int h_r_size, int v_r_size, int dmv,
                   int field_vector_in_frame, int full_pel_vector, DecoderState *state) {
  vector_pair(PMV, dmvector, h_r_size, v_r_size, dmv, field_vector_in_frame, full_pel_vector,
              state);
}

void motion_vectors(int PMV[2][2][2], int dmvector[2], int motion_vertical_field_select[2][2],
                    int s, int motion_vector_count, int mv_format, int h_r_size,
                    int v_r_size, int dmv, int field_vector_in_frame, DecoderState *state) {
  if (motion_vector_count == 1) {
    if (mv_format == MV_FIELD && !dmv)
      motion_vertical_field_select[1][s] = motion_vertical_field_select[0][s] = getbits1(state);
    // Decoded in registers and stored to both predictors: copying the pair
    // from memory just after its two stores would stall the processor's
    // store-to-load forwarding.
    int pred[2] = {PMV[0][s][0], PMV[0][s][1]};
    vector_pair(pred, dmvector, h_r_size, v_r_size, dmv, field_vector_in_frame, 0, state);
    PMV[0][s][0] = PMV[1][s][0] = pred[0];
    PMV[0][s][1] = PMV[1][s][1] = pred[1];
  } else {
    motion_vertical_field_select[0][s] = getbits1(state);
    motion_vector(PMV[0][s], dmvector, h_r_size, v_r_size, dmv, field_vector_in_frame, 0, state);
    motion_vertical_field_select[1][s] = getbits1(state);
    motion_vector(PMV[1][s], dmvector, h_r_size, v_r_size, dmv, field_vector_in_frame, 0, state);
  }
}

// Halving with halves rounded away from zero.
static inline int half_away(int x) {
  return x > 0 ? (x + 1) >> 1 : x >> 1;
}

void calc_DMV(int DMV[2][2], int *dmvector, int mvx, int mvy, DecoderState *state) {
  if (state->picture_structure == FRAME_PICTURE) {
    if (state->top_field_first) {
      // top field from the bottom field, bottom field from the top field
      DMV[0][0] = half_away(mvx) + dmvector[0];
      DMV[0][1] = half_away(mvy) + dmvector[1] - 1;
      DMV[1][0] = half_away(3 * mvx) + dmvector[0];
      DMV[1][1] = half_away(3 * mvy) + dmvector[1] + 1;
    } else {
      DMV[0][0] = half_away(3 * mvx) + dmvector[0];
      DMV[0][1] = half_away(3 * mvy) + dmvector[1] - 1;
      DMV[1][0] = half_away(mvx) + dmvector[0];
      DMV[1][1] = half_away(mvy) + dmvector[1] + 1;
    }
  } else {
    // field picture: from the field of opposite parity
    DMV[0][0] = half_away(mvx) + dmvector[0];
    DMV[0][1] = half_away(mvy) + dmvector[1];
    if (state->picture_structure == TOP_FIELD)
      DMV[0][1]--;
    else
      DMV[0][1]++;
  }
}
