// Header layer: start-code loop, sequence / group / picture / slice headers,
// and every extension and user data block that follows a header.
#ifndef MPEG2_GETHDR_H
#define MPEG2_GETHDR_H

struct DecoderState;

// Reads headers of the base layer up to the next picture header.
// 1: a picture header (with its extensions) was parsed and the reader stands
// on the next start code, unconsumed; 0: a sequence_end_code was consumed
// (also at the end of the file).
int getheader(DecoderState *state);
// The header loop on the current layer; same result as getheader.
int gethdr(DecoderState *state);
// A slice start code (code, already consumed) met outside any picture, of a
// slice whose first macroblock is start (-1 when unknown). It belongs to a
// picture whose picture start code was lost: a slice that starts at or
// before the slice before it (by row, then by macroblock) starts another
// one, which is reported as an unexpected start code once (unless said is
// set: the lost picture was reported already, by the picture coding
// extension it left behind) and counted as one damaged picture. A lost
// picture may have been a reference frame (the first of a closed group of
// pictures among them), so the B pictures after it are not shown until two
// reference frames are decoded again.
void slice_outside_picture(unsigned int code, int start, int said, DecoderState *state);

// Header parsers; each runs after its start code was consumed.
void getseqhdr(DecoderState *state);
void getgophdr(DecoderState *state);
void getpicturehdr(DecoderState *state);
// Parses a slice header after its slice start code was consumed; returns
// slice_vertical_position_extension (0 when the slice has none).
int getslicehdr(DecoderState *state);

// Extension and user data loop; returns the start code that ended it, unconsumed.
int ext_user_data(DecoderState *state);
// Passes over extra information bytes (extra_bit flags); returns 0.
int ext_bit_info(DecoderState *state);

// Extension parsers; each runs after the 4-bit identifier was read.
void sequence_extension(DecoderState *state);
void sequence_display_extension(DecoderState *state);
void quant_matrix_extension(DecoderState *state);
void sequence_scalable_extension(DecoderState *state);
void picture_display_extension(DecoderState *state);
void picture_coding_extension(DecoderState *state);
void picture_spatial_scalable_extension(DecoderState *state);
void picture_temporal_scalable_extension(DecoderState *state);

// Maps a 5-bit quantiser_scale_code (slice or macroblock level) to the
// quantiser scale of the current layer: the code itself for MPEG-1, twice the
// code for MPEG-2 with q_scale_type 0, the non-linear table for q_scale_type 1.
// Code 0 is forbidden: reported as a bitstream error (fault set).
int quantiser_scale_for_code(int code, DecoderState *state);

#endif
