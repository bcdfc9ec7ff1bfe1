// Motion vector decoding: motion codes and residuals against the predictors
// PMV (MPEG-1 and MPEG-2 rules, range wrap, full-sample vectors, field
// vectors in frame pictures) and the derived dual-prime vectors.
#ifndef MPEG2_MOTION_H
#define MPEG2_MOTION_H

struct DecoderState;

// Decodes the vectors of direction s (0 forward, 1 backward) of an MPEG-2
// macroblock into PMV[.][s], with their field selects and, with dmv, the
// dual-prime differentials. h_r_size and v_r_size are f_code - 1.
void motion_vectors(int PMV[2][2][2], int dmvector[2], int motion_vertical_field_select[2][2],
                    int s, int motion_vector_count, int mv_format, int h_r_size,
                    int v_r_size, int dmv, int field_vector_in_frame, DecoderState *state);

// Decodes one vector into the predictor pair PMV[0..1] (horizontal,
// vertical), reading dmvector[0..1] when dmv is set.
void motion_vector(int *PMV, int *dmvector, int h_r_size, int v_r_size, int dmv,
                   int field_vector_in_frame, int full_pel_vector, DecoderState *state);

// Dual-prime vectors from the decoded vector (mvx, mvy) in field units:
// DMV[0] (and, in frame pictures, DMV[1]) as [vector][horizontal/vertical].
void calc_DMV(int DMV[2][2], int *dmvector, int mvx, int mvy, DecoderState *state);

#endif
