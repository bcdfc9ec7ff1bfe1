// Inverse DCT of 8x8 coefficient blocks: the fast integer transform used for
// decoding and the double-precision reference transform it is measured against.
#ifndef MPEG2_IDCT_H
#define MPEG2_IDCT_H

#include <cstdint>

// Builds the output clip table of the integer transform.
void init_idct();
// Integer transform of one block (64 values, natural order) in place;
// every result lies in -256..255.
void idct(int16_t *block);
// The same transform on vectors, bit for bit: AVX2 when _mpeg2_wide_vectors
// is set, SSE2 otherwise (blocks whose row pass leaves 16 bits go through
// idct).
void idct_sse2(int16_t *block);
// idct_sse2 on n blocks; with _mpeg2_wide_vectors at 2 the blocks the
// shortcuts do not take are transformed two at a time on AVX-512.
void idct_blocks_sse2(int16_t *const *blocks, int n);
// Row pass in place on eight consecutive values (results scaled by 8, which
// can exceed 16 bits); column pass on eight values eight apart, its clipped
// results written to out with the same spacing.
void idctrow(int32_t *row);
void idctcol(const int32_t *column, int16_t *out);

// Builds the cosine table of the reference transform.
void init_idctref();
// Double-precision reference transform in place, results rounded and clamped
// to -256..255.
void idctref(int16_t *block);

#endif
