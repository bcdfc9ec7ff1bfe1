// Macroblock-level code decoders: macroblock_address_increment,
// macroblock_type (every picture type and scalability mode),
// coded_block_pattern, motion_code, dmvector and the intra DC differentials.
// Each reads the current layer through the bit reader; an invalid code
// prints its message, sets state->fault and returns a safe value.
#ifndef MPEG2_GETVLC_H
#define MPEG2_GETVLC_H

struct DecoderState;

// macroblock_type flags (MB_* of decoder.h); 0 for an invalid code or a
// picture type other than 1..4.
int getMBtype(DecoderState *state);
// macroblock_address_increment, escapes and stuffing included; 1 after an
// invalid code.
int getMBA(DecoderState *state);
// Six-bit coded_block_pattern (4:2:0 form), bit 5 = block 0; 0 after an
// invalid code.
int getCBP(DecoderState *state);
// motion_code, -16..16; 0 after an invalid code.
int getMV(DecoderState *state);
// dmvector component: -1, 0 or 1.
int getDMV(DecoderState *state);
// dct_dc_differential of a luminance / chrominance block.
int getDClum(DecoderState *state);
int getDCchrom(DecoderState *state);

// Reports a bitstream error inside a picture: prints text on standard error
// unless state->quiet is set, and sets state->fault.
void stream_error(const char *text, DecoderState *state);

#endif
