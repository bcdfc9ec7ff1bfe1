// Spatial scalability: the lower-layer prediction of an enhancement picture,
// read from raw lower-layer field files, deinterlaced, resampled to the
// enhancement picture's size and position and written into new_frame before
// the macroblocks are decoded.
#ifndef MPEG2_SPATSCAL_H
#define MPEG2_SPATSCAL_H

#include <cstdint>

#include "decoder.h"

// Reads the lower layer's two fields (".Y", ".U", ".V") and writes the
// spatial prediction of all three planes into the frame of new_frame. A
// picture whose sequence selected no spatial scalability, or whose lower-
// layer buffers or factors are unusable, gets no prediction (with a message);
// a component whose file cannot be opened is not predicted (with a message).
void getspatref(DecoderState *state);

// Forms the prediction of one plane from the two lower-layer fields (each a
// frame-sized plane holding its own lines; deinterlace fills the others).
// The two progressive flags are not used.
void spatpred(int progressive_frame, int lower_layer_progressive_frame, unsigned char *field_a,
              unsigned char *field_b, short *lltmp, unsigned char *dst, int x_offset,
              int y_offset, int ll_width, int ll_height, int width, int height, int vertical_m,
              int vertical_n, int horizontal_m, int horizontal_n, int field_aperture,
              DecoderState *state);

// spatpred on a plane whose rows are dst_stride samples apart; width and
// height (the enhancement picture's, for this plane) only limit the columns
// and rows written, and must lie within the plane.
void spatpred_plane(unsigned char *field_a, unsigned char *field_b, short *lltmp,
                    unsigned char *dst, int dst_stride, int x_offset, int y_offset, int ll_width,
                    int ll_height, int width, int height, int vertical_m, int vertical_n,
                    int horizontal_m, int horizontal_n, int field_aperture);

// Fills lines first_line, first_line + 2, ... of field from its own
// neighbours (field_aperture 1) or with the other field's vertical detail
// added (field_aperture 0).
void deinterlace(unsigned char *field, unsigned char *other, int first_line, int width,
                 int height, int field_aperture);

// Vertical resampling of lines first_line, first_line + line_step, ... below
// dst_height into lltmp, in sixteenths.
void subv(const unsigned char *src, short *lltmp, int width, int src_height, int dst_height, int m,
          int n, int first_line, int line_step);

// Horizontal resampling of count columns from upsampled column start_column
// into rows of dst (dst_stride apart), rounding the sixteenths twice applied.
void subh(const short *lltmp, unsigned char *dst, int start_column, int count, int tmp_width,
          int dst_stride, int rows, int m, int n);

#endif
