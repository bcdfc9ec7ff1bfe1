// Coefficient blocks: the four block decoders (MPEG-1 / MPEG-2, intra /
// non-intra) with inverse quantisation, and the MPEG-2 saturation and
// mismatch control that runs on every block before the inverse DCT.
#ifndef MPEG2_GETBLK_H
#define MPEG2_GETBLK_H

#include <cstdint>

struct DecoderState;

// Each routine fills block[block_number] of the layer (natural order, cleared
// by the caller beforehand). On a bitstream error it prints its message, sets
// state->fault and returns, leaving the coefficients decoded so far.
// dc_dct_pred[cc] holds the intra DC level less the reset value. The MPEG-2
// decoders return the sum of the coefficients they stored, so that the
// mismatch control of a complete block needs no second look at it.
void getintrablock(int block_number, int dc_dct_pred[3], DecoderState *state);
void getinterblock(int block_number, DecoderState *state);
int getmpg2intrablock(int block_number, int dc_dct_pred[3], DecoderState *state);
int getmpg2interblock(int block_number, DecoderState *state);

// Clamps the 64 coefficients to -2048..2047 and, when their sum is even,
// toggles bit 0 of coefficient 63 (mismatch control). MPEG-2 blocks only.
void saturate(int16_t *block);
// The same on SSE2.
void saturate_sse2(int16_t *block);
// The mismatch control alone, for a block whose coefficients all lie in
// -2048..2047 and add up to sum.
inline void mismatch_control(int16_t *block, int sum) {
  if ((sum & 1) == 0)
    block[63] ^= 1;
}

#endif
