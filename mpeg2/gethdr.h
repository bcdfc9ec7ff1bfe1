// Header layer: start-code loop, sequence / group / picture / slice headers,
// and every extension and user data block that follows a header.
#ifndef MPEG2_GETHDR_H
#define MPEG2_GETHDR_H

#include "decoder.h"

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
// The first macroblock of the slice whose start code (code) was just read,
// in a picture that is not decoded, from its header and address increment;
// -1 when the increment is invalid. What the header holds is read quietly
// and counts for nothing.
int slice_start_outside_picture(unsigned int code, DecoderState *state);

// Whether a slice that starts at row (its start code's last byte) and
// macroblock start comes after one that started at last_row and last_start:
// in a later row, or later in the same row (start -1, not known, counts as
// later). The slices of a picture come in this order.
inline bool slice_comes_after(int row, int start, int last_row, int last_start) {
  return row > last_row || (row == last_row && (start < 0 || start > last_start));
}
// Whether a start code that is no slice start code ends the slices of the
// picture before it: a picture, group of pictures or sequence header, or the
// end of the sequence. Any other (an extension or user data start code, a
// reserved or a system start code) has no place after a slice: it is stray,
// and the slices after it that continue the picture are still the picture's.
inline bool ends_picture_data(unsigned int code) {
  return code == PICTURE_START_CODE || code == SEQUENCE_HEADER_CODE ||
         code == GROUP_START_CODE || code == SEQUENCE_END_CODE;
}
// Reports a stray start code as an unexpected start code. Returns 1 when it
// is an extension or user data start code, which a lost picture header
// leaves behind: a lost picture that starts right after it was said by it.
int report_stray_start_code(unsigned int code, const DecoderState *state);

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
