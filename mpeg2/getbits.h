// Bit reader: reads the layer's file in 2048-byte blocks and hands out bits,
// most significant bit first. Past the end of the file (or a failed read,
// which marks the current picture damaged) it delivers sequence_end_code
// words (00 00 01 B7) for ever, so every search ends.
#ifndef MPEG2_GETBITS_H
#define MPEG2_GETBITS_H

struct DecoderState;

// Resets the reader of the current layer (state->layer); reads nothing yet.
void initbits(DecoderState *state);
// Moves 8 more bytes into the bit window (64 bits).
void fillbfr(DecoderState *state);
// The next n bits (0 <= n <= 32), first bit most significant, not consumed.
unsigned int showbits(int n, DecoderState *state);
// Consumes n bits (0 <= n <= 32).
void flushbits(int n, DecoderState *state);
// Reads n bits (0 <= n <= 32).
int getbits(int n, DecoderState *state);
// Reads one bit.
int getbits1(DecoderState *state);
// Skips to the next byte-aligned start code prefix 00 00 01; the prefix and
// the code byte stay unconsumed. Always returns 1.
int startcode(DecoderState *state);

#endif
