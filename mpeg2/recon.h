// Motion-compensated prediction of non-intra macroblocks: frame, field, 16x8
// and dual-prime prediction from the reference frames into new_frame, with
// half-sample interpolation and the averaging of bidirectional and spatially
// weighted predictions.
#ifndef MPEG2_RECON_H
#define MPEG2_RECON_H

#include "decoder.h"

// Writes the prediction of the macroblock at luminance position (mb_x, mb_y)
// into new_frame. mb_y counts frame lines in a frame picture and field lines
// in a field picture. Only MB_FORWARD and MB_BACKWARD of macroblock_type are
// read. Vectors reaching outside the reference planes read the nearest edge
// sample of the plane (or of the addressed field) instead.
void reconstruct(int mb_x, int mb_y, int macroblock_type, int motion_type, int PMV[2][2][2],
                 int motion_vertical_field_select[2][2], int dmvector[2], int weight_type,
                 DecoderState *state);

// Predicts a width x height luminance area at (x, y) and the matching
// chrominance areas of dst from src displaced by (dx, dy) half samples.
// src_field/dst_field 1 start one line (row_step / 2) down.
void recon(const FramePlanes *src, int src_field, const FramePlanes *dst, int dst_field,
           int line_step, int row_step, int width, int height, int x, int y, int dx, int dy,
           int average, DecoderState *state);

// Predicts one area of one plane. The vertical neighbour of a sample is
// line_step away; rows advance by row_step. With average set the prediction
// is averaged (rounding up) into what dst holds. Reads wherever the vector
// points: the caller keeps the area inside the plane.
void recon_comp(const unsigned char *src, unsigned char *dst, int line_step, int row_step,
                int width, int height, int x, int y, int dx, int dy, int average);

// The straightforward one-sample-at-a-time form of recon_comp, kept as the
// reference that every faster path must match bit for bit.
void recon_comp_ref(const unsigned char *src, unsigned char *dst, int line_step, int row_step,
                    int width, int height, int x, int y, int dx, int dy, int average);

#endif
