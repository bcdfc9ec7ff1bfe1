// Frame output: every completed frame leaves the decoder through storeframe,
// which converts it into the stream's RGB frame (palette, 4x4 ordered dither,
// bottom row first).
#ifndef MPEG2_STORE_H
#define MPEG2_STORE_H

#include "decoder.h"

// When non-zero every stage runs its straightforward form (no skipped work,
// per-pixel conversion); the fast forms must give the same pictures bit for
// bit. Process-wide, 0 by default.
extern int _mpeg2_reference_path;

// Non-zero when the processor runs AVX2, so that the fast forms may use
// 256-bit vectors; otherwise they use SSE2, which every x86-64 processor has.
// 2 when it runs AVX-512 (F and BW) as well, which the inverse DCT uses for
// two blocks at a time. Set from a run-time check at start-up; a test may
// lower it to exercise the narrower forms (raising it above what the
// processor runs is not allowed).
extern int _mpeg2_wide_vectors;

// Colour conversion coefficients (crv, cbu, cgu, cgv) in 16.16 fixed point,
// one row per matrix_coefficients value 0..7.
extern const int _mpeg2_convmat[8][4];

// Outputs one completed frame in display order.
void storeframe(FramePlanes *frame, int framenum, DecoderState *state);
// Outputs one frame or field; only the in-memory RGB kind exists, which
// converts the whole frame and ignores the other arguments.
void store_one(const char *outname, FramePlanes *frame, int offset, int incr, int height,
               DecoderState *state);
// Converts a frame into dithered_image and the RGB frame; a frame of an
// interlaced sequence is converted whole, its 4:2:0 chroma rows by field.
void dither(FramePlanes *frame, DecoderState *state);
// Converts the whole coded frame (fast path, bit-exact to ditherframe_ref).
void ditherframe(FramePlanes *frame, DecoderState *state);
// The straightforward per-pixel conversion that ditherframe must match.
void ditherframe_ref(FramePlanes *frame, DecoderState *state);

// Builds the stream's palette (its ColourConversion) from
// matrix_coefficients and allocates the output images that are still null.
// Values above 7 (reserved) use row 2.
void init_display(DecoderState *state);
// Fills the dither lookup tables, which are the same for every stream.
void init_dither();
// Display steps of the in-memory output: nothing to do.
void display_image(unsigned char *image);
void display_second_field(DecoderState *state);
void exit_display();

// Colour of palette index i (16..239) in the stream's palette.
void palette_colour(int index, unsigned char rgb[3], const DecoderState *state);

// Observer of every frame that leaves the decoder, called by storeframe
// before the conversion (used by the dump tool to write the planes).
typedef void (*FrameOutputHook)(const FramePlanes *frame, DecoderState *state, void *user);
void _mpeg2_set_output_hook(FrameOutputHook hook, void *user);

#endif
