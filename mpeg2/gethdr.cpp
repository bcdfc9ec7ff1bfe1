// Header layer: the start-code loop up to the next picture, the sequence,
// group of pictures, picture and slice headers, and the extension and user
// data loop with a parser for every extension kind.
#include "gethdr.h"

#include <cstdio>

#include "decoder.h"
#include "getbits.h"
#include "getvlc.h"

// Reads 64 8-bit values in zig-zag order into a natural-order matrix, and
// into a second one when given.
static void read_matrix(int *m, int *copy, DecoderState *state) {
  // The loop takes 64 bytes whatever they hold, so the caller must have read the load flag first;
  // a call without a matrix in the stream would eat the fields that follow it.
  for (int i = 0; i < 64; i++) {
    int v = getbits(8, state);
    // The table turns scan position i into a natural-order index. The zig-zag scan serves here
    // even when the layer's alternate_scan is set, as that flag is not consulted.
    m[_mpeg2_zig_zag_scan[i]] = v;
    if (copy != nullptr)
      copy[_mpeg2_zig_zag_scan[i]] = v;
  }
}

// Shared by getslicehdr and the macroblock loop in getMBs. It depends on mpeg2 and q_scale_type of
// the current layer, so the sequence and picture coding extensions must have been parsed before
// the first slice. Code 5 gives 5 in MPEG-1 and 10 on the linear MPEG-2 scale.
int quantiser_scale_for_code(int code, DecoderState *state) {
  LayerInput *ld = state->layer;
  // Keeps the table index below within 0 to 31, whatever the caller passes.
  code &= 31;
  // The error does not end the function: a value is still returned for code 0, and callers have to
  // test state->fault before they rely on it.
  if (code == 0)
    stream_error("Invalid quantiser_scale_code 0\n", state);
  if (!ld->mpeg2)
    return code;
  return ld->q_scale_type ? _mpeg2_non_linear_mquant_table[code] : code * 2;
}

int getheader(DecoderState *state) {
  // Only the base layer is ever fed; an enhancement-layer stream (two_streams)
  // has no input of its own and is never read here.
  state->layer = state->base_layer;
  // The result and the reader's position are those of gethdr, which reads through state->layer;
  // that is why the layer is chosen first.
  return gethdr(state);
}

// Silent when quiet is set, but callers still do their damage counting, which does not depend on
// the message.
static void report_unexpected(unsigned int code, const DecoderState *state) {
  if (!state->quiet)
    std::fprintf(stderr, "Unexpected startcode %08x (ignored)\n", code);
}

// The return value depends on the code alone, so it is the same whether or not the message was
// printed.
int report_stray_start_code(unsigned int code, const DecoderState *state) {
  report_unexpected(code, state);
  return code == EXTENSION_START_CODE || code == USER_DATA_START_CODE;
}

void slice_outside_picture(unsigned int code, int start, int said, DecoderState *state) {
  const int row = (int)(code & 255);
  // Row 0 means that no slice was seen since the last header, since slice start codes count rows
  // from 1. After rows 5 and 6, a slice in row 7 continues the same lost picture, while one in row
  // 1 starts another.
  const bool another = state->last_slice_row == 0 ||
                       !slice_comes_after(row, start, state->last_slice_row,
                                          state->last_slice_start);
  if (another) {
    if (!said)
      report_unexpected(code, state);
    // The count is raised directly, because a lost picture has no header and never reaches
    // getpicture, where note_damage would count it.
    state->damaged_pictures++;
    // With no intact reference, getpicture drops B pictures until two more references are decoded.
    // Clearing closed_gop matters as much: otherwise the next reference would pass for the first
    // of its closed group and set intact_refs straight to 2.
    state->intact_refs = 0;
    state->closed_gop = 0;
  }
  state->last_slice_row = row;
  // Within one lost picture an unknown start (-1) leaves the older one in place, which is still a
  // lower bound because starts count macroblocks over the whole picture. For a new lost picture
  // even -1 is stored, since the old start belongs to a different picture.
  if (start >= 0 || another)
    state->last_slice_start = start;
}

// Parses just enough of the slice to find its position and does not rewind: the reader is left
// after the address increment, and the caller's next start-code search passes over the rest. The
// layer's quantiser_scale and intra_slice are overwritten, which does no harm because each slice
// header sets them anew.
int slice_start_outside_picture(unsigned int code, DecoderState *state) {
  // These three are saved because an invalid header or increment reports an error, which must not
  // show up in the output or count against a picture.
  const int quiet = state->quiet, fault = state->fault, damaged = state->picture_damaged;
  state->quiet = 1;
  // An older fault has to be cleared, or the test below would return -1 for a slice that parsed
  // well.
  state->fault = 0;
  const int ext = getslicehdr(state);
  const int increment = getMBA(state);
  // Addresses count from 0, while rows and increments count from 1. With ext 0, row 3, 45
  // macroblocks per row and increment 5, the start is (3 - 1) * 45 + 5 - 1 = 94. Each step of ext
  // adds 128 rows.
  const int start =
      state->fault ? -1 : ((ext << 7) + (int)(code & 255) - 1) * state->mb_width + increment - 1;
  state->quiet = quiet;
  state->fault = fault;
  state->picture_damaged = damaged;
  return start;
}

// Each header parser ends on the next start code without consuming it, so the loop can search
// again without losing one. Slices that belong to a picture are consumed by the picture decoding
// between calls; those that turn up here have no picture header.
int gethdr(DecoderState *state) {
  // The stray start codes since the last slice or header include an
  // extension or user data that no header owned: the header before them was
  // lost, and that was said.
  int header_lost = 0;
  for (;;) {
    startcode(state);
    // The code is consumed here, as the parsers expect; ext_user_data, by contrast, only peeks.
    unsigned int code = (unsigned int)getbits(32, state);
    switch (code) {
      case SEQUENCE_HEADER_CODE:
        getseqhdr(state);
        break;
      case GROUP_START_CODE:
        getgophdr(state);
        break;
      case PICTURE_START_CODE:
        getpicturehdr(state);
        return 1;
      case SEQUENCE_END_CODE:
        return 0;
      default:
        if (code >= SLICE_START_CODE_MIN && code <= SLICE_START_CODE_MAX) {
          // The slice's position is worked out first, since it decides whether this slice
          // continues the last lost picture or starts another.
          slice_outside_picture(code, slice_start_outside_picture(code, state), header_lost, state);
          // A stray extension speaks for one lost picture only; the next one has to be reported by
          // itself.
          header_lost = 0;
        } else {
          // A stray start code: the slices after it that continue the lost
          // picture before it are still that picture's.
          header_lost |= report_stray_start_code(code, state);
        }
        continue;  // last_slice_row still names the last slice
    }
    // After a header, a slice met outside any picture starts a lost picture.
    state->last_slice_row = 0;
    header_lost = 0;
  }
}

// Sets the 12 low bits of both sizes and the 18 low bits of the bit rate; for MPEG-2 the sequence
// extension, read at the end through ext_user_data, supplies the high bits.
void getseqhdr(DecoderState *state) {
  LayerInput *ld = state->layer;
  state->horizontal_size = getbits(12, state);
  state->vertical_size = getbits(12, state);
  state->aspect_ratio = getbits(4, state);
  state->picture_rate = getbits(4, state);
  state->bit_rate_value = getbits(18, state);
  flushbits(1, state);  // marker_bit
  state->vbv_buffer_size = getbits(10, state);
  getbits1(state);      // constrained_parameters_flag

  // Each load flag is followed at once by its 64 bytes, so the second flag can only be read after
  // the first matrix. A flag of 0 restores the default, so matrices loaded earlier in the stream
  // do not outlive a sequence header.
  if (getbits1(state)) {
    read_matrix(ld->intra_quantiser_matrix, nullptr, state);
  } else {
    for (int i = 0; i < 64; i++)
      ld->intra_quantiser_matrix[i] = _mpeg2_default_intra_quantizer_matrix[i];
  }
  if (getbits1(state)) {
    read_matrix(ld->non_intra_quantiser_matrix, nullptr, state);
  } else {
    for (int i = 0; i < 64; i++)
      ld->non_intra_quantiser_matrix[i] = 16;
  }
  // Chroma starts out with the luma matrices. This must precede ext_user_data, where a quant
  // matrix extension may replace them; done afterwards, it would wipe out separate chroma
  // matrices.
  for (int i = 0; i < 64; i++) {
    ld->chroma_intra_quantiser_matrix[i] = ld->intra_quantiser_matrix[i];
    ld->chroma_non_intra_quantiser_matrix[i] = ld->non_intra_quantiser_matrix[i];
  }

  if (state->verbose > 0) {
    std::printf("sequence header (byte %d)\n", (ld->bits_consumed >> 3) - 4);
    if (state->verbose > 1)
      std::printf("  horizontal_size=%d vertical_size=%d aspect_ratio=%d picture_rate=%d "
                  "bit_rate_value=%d vbv_buffer_size=%d\n",
                  state->horizontal_size, state->vertical_size, state->aspect_ratio,
                  state->picture_rate, state->bit_rate_value, state->vbv_buffer_size);
  }
  ext_user_data(state);
}

void getgophdr(DecoderState *state) {
  int drop_flag = getbits1(state);
  int hour = getbits(5, state);
  int minute = getbits(6, state);
  flushbits(1, state);  // marker_bit
  int sec = getbits(6, state);
  int frame = getbits(6, state);
  int closed_gop = getbits1(state);
  int broken_link = getbits1(state);
  // Kept for the next picture: getpicture takes the flag and clears it, so only the first picture
  // after this header is treated as opening a closed group. The time code and broken_link are only
  // printed.
  state->closed_gop = closed_gop;

  if (state->verbose > 0) {
    std::printf("group of pictures (byte %d)\n", (state->layer->bits_consumed >> 3) - 4);
    if (state->verbose > 1)
      std::printf("  drop_flag=%d timecode %d:%02d:%02d:%02d closed_gop=%d broken_link=%d\n",
                  drop_flag, hour, minute, sec, frame, closed_gop, broken_link);
  }
  ext_user_data(state);
}

void getpicturehdr(DecoderState *state) {
  LayerInput *ld = state->layer;
  ld->spatial_picture = 0;
  state->temp_ref = getbits(10, state);
  state->pict_type = getbits(3, state);
  state->vbv_delay = getbits(16, state);
  // These bits exist only in P and B pictures, with the backward pair after the forward one in B
  // pictures; reading them for another type would shift everything after them. The size is stored
  // less one, so a coded 3 becomes 2.
  if (state->pict_type == P_TYPE || state->pict_type == B_TYPE) {
    state->full_forw = getbits1(state);
    state->forw_r_size = getbits(3, state) - 1;
  }
  if (state->pict_type == B_TYPE) {
    state->full_back = getbits1(state);
    state->back_r_size = getbits(3, state) - 1;
  }

  if (state->verbose > 0) {
    std::printf("picture header (byte %d)\n", (ld->bits_consumed >> 3) - 4);
    if (state->verbose > 1)
      std::printf("  temp_ref=%d pict_type=%d vbv_delay=%d\n", state->temp_ref,
                  state->pict_type, state->vbv_delay);
  }
  ext_bit_info(state);
  // Cleared just before the extension loop and set by picture_coding_extension, so that after the
  // loop it tells whether this very picture had one.
  state->coding_extension_read = 0;
  ext_user_data(state);
  // An MPEG-2 picture carries a picture coding extension; without it the
  // picture is decoded with the values of the one before, or, when there
  // was none, passed over.
  state->no_coding_values = 0;
  // MPEG-1 pictures have no such extension and pass this test untouched.
  if (ld->mpeg2 && !state->coding_extension_read) {
    // coding_extension_seen stays set from picture to picture, so it tells whether older values
    // exist to fall back on. When they do not, skip_undecodable_picture passes over the picture.
    state->no_coding_values = !state->coding_extension_seen;
    if (!state->quiet)
      std::fputs(state->no_coding_values
                     ? "picture without a picture coding extension, and none before it: picture "
                       "passed over\n"
                     : "picture without a picture coding extension: decoded with the last one's "
                       "values\n",
                 stderr);
    // Only marks the picture; note_damage adds it to the count once the picture has been decoded
    // or passed over.
    state->picture_damaged = 1;
  }
}

int getslicehdr(DecoderState *state) {
  LayerInput *ld = state->layer;
  int slice_vertical_position_extension = 0;
  // Slice start codes can name 175 rows, which at 16 lines each reach 2800 lines. Only taller
  // MPEG-2 pictures carry these 3 bits, so vertical_size must already include its extension.
  if (ld->mpeg2 && state->vertical_size > 2800)
    slice_vertical_position_extension = getbits(3, state);
  if (ld->scalable_mode == SC_DP)
    ld->priority_breakpoint = getbits(7, state);
  int qs_code = getbits(5, state);
  // For code 0 the fault is set but parsing goes on; callers test it after they have read the
  // address increment too.
  ld->quantiser_scale = quantiser_scale_for_code(qs_code, state);
  // A 0 here is already the flag that ends the extra information, so the other branch must not
  // call ext_bit_info. After a 1, intra_slice and the 7 reserved bits make up 8 bits, the size of
  // one extra information byte, so the same reading fits a slice that carries such bytes.
  if (getbits1(state)) {
    ld->intra_slice = getbits1(state);
    flushbits(7, state);  // reserved_bits
    ext_bit_info(state);
  } else {
    ld->intra_slice = 0;
  }

  if (state->verbose > 2)
    std::printf("slice header: slice_vertical_position_extension=%d quantiser_scale_code=%d "
                "intra_slice=%d\n",
                slice_vertical_position_extension, qs_code, ld->intra_slice);
  return slice_vertical_position_extension;
}

// Two information bytes, for example, take 9 + 9 + 1 = 19 bits, the closing 0 flag included.
int ext_bit_info(DecoderState *state) {
  // Each 1 flag is followed by a byte; the loop ends at the first 0 flag,
  // which the sequence_end_code words past the end of the file always supply.
  while (getbits1(state))
    flushbits(8, state);
  return 0;
}

// Called at the end of the sequence, group and picture headers. Whatever a parser leaves unread,
// user data bytes included, is passed over by the start-code search at the top of the next round.
int ext_user_data(DecoderState *state) {
  for (;;) {
    startcode(state);
    // Only peeked at, because a code of another kind belongs to the caller and must still be in
    // the stream on return.
    unsigned int code = showbits(32, state);
    if (code == EXTENSION_START_CODE) {
      flushbits(32, state);
      int id = getbits(4, state);
      // The identifier alone picks the parser; which header came before is not checked.
      switch (id) {
        case SEQUENCE_EXTENSION_ID:
          sequence_extension(state);
          break;
        case SEQUENCE_DISPLAY_EXTENSION_ID:
          sequence_display_extension(state);
          break;
        case QUANT_MATRIX_EXTENSION_ID:
          quant_matrix_extension(state);
          break;
        case SEQUENCE_SCALABLE_EXTENSION_ID:
          sequence_scalable_extension(state);
          break;
        case PICTURE_DISPLAY_EXTENSION_ID:
          picture_display_extension(state);
          break;
        case PICTURE_CODING_EXTENSION_ID:
          picture_coding_extension(state);
          break;
        case PICTURE_SPATIAL_SCALABLE_EXTENSION_ID:
          picture_spatial_scalable_extension(state);
          break;
        case PICTURE_TEMPORAL_SCALABLE_EXTENSION_ID:
          picture_temporal_scalable_extension(state);
          break;
        case COPYRIGHT_EXTENSION_ID:
        case CAMERA_PARAMETERS_EXTENSION_ID:
        case ITU_T_EXTENSION_ID:
          // Defined, but nothing here uses them: passed over by the next
          // start-code search.
          break;
        default:
          std::fprintf(stderr, "reserved extension start code ID %d\n", id);
          break;
      }
    } else if (code == USER_DATA_START_CODE) {
      flushbits(32, state);
      if (state->verbose > 0)
        std::printf("user data\n");
    } else {
      return (int)code;
    }
  }
}

void sequence_extension(DecoderState *state) {
  LayerInput *ld = state->layer;
  // From here on the layer is read by MPEG-2 rules: slice header, quantiser scale, motion vectors
  // and block decoding all branch on this flag.
  ld->mpeg2 = 1;
  // Reset first, because a sequence scalable extension, when present, comes later and sets its own
  // mode.
  ld->scalable_mode = SC_NONE;

  int profile_and_level = getbits(8, state);
  state->progressive_sequence = getbits1(state);
  state->chroma_format = getbits(2, state);
  int horizontal_size_extension = getbits(2, state);
  int vertical_size_extension = getbits(2, state);
  // These 12 bits lie above the 18 bits of the sequence header, hence the factor 262144 (2^18)
  // below, and the unit is 400 bits per second. An extension of 0 with a header value of 15000
  // gives 6000000.
  int bit_rate_extension = getbits(12, state);
  flushbits(1, state);  // marker_bit
  int vbv_buffer_size_extension = getbits(8, state);
  state->low_delay = getbits1(state);
  int frame_rate_extension_n = getbits(2, state);
  int frame_rate_extension_d = getbits(5, state);

  state->profile = profile_and_level >> 4;
  state->level = profile_and_level & 15;
  // The mask keeps the header's 12 low bits and drops high bits set by an earlier extension, so
  // parsing a second one does not mix the two. An extension of 1 with a header value of 904 gives
  // 4096 + 904 = 5000.
  state->horizontal_size = (horizontal_size_extension << 12) | (state->horizontal_size & 0x0fff);
  state->vertical_size = (vertical_size_extension << 12) | (state->vertical_size & 0x0fff);
  // Exact in double (below 2^39), rounded once to float.
  state->bit_rate =
      (float)(400.0 * ((double)bit_rate_extension * 262144.0 + (double)state->bit_rate_value));

  if (state->verbose > 0) {
    std::printf("sequence extension (byte %d)\n", (ld->bits_consumed >> 3) - 4);
    if (state->verbose > 1)
      std::printf("  profile=%d level=%d progressive_sequence=%d chroma_format=%d "
                  "horizontal_size=%d vertical_size=%d bit_rate=%.0f "
                  "vbv_buffer_size_extension=%d low_delay=%d frame_rate_extension=%d/%d\n",
                  state->profile, state->level, state->progressive_sequence,
                  state->chroma_format, state->horizontal_size, state->vertical_size,
                  (double)state->bit_rate, vbv_buffer_size_extension, state->low_delay,
                  frame_rate_extension_n, frame_rate_extension_d);
  }
}

void sequence_display_extension(DecoderState *state) {
  state->video_format = getbits(3, state);
  int colour_description = getbits1(state);
  // Without the description the three colour fields are absent from the stream and keep the values
  // they had.
  if (colour_description) {
    state->colour_primaries = getbits(8, state);
    state->transfer_characteristics = getbits(8, state);
    state->matrix_coefficients = getbits(8, state);
  }
  state->display_horizontal_size = getbits(14, state);
  flushbits(1, state);  // marker_bit
  state->display_vertical_size = getbits(14, state);

  if (state->verbose > 0) {
    std::printf("sequence display extension\n");
    if (state->verbose > 1)
      std::printf("  video_format=%d colour_description=%d matrix_coefficients=%d "
                  "display_size=%dx%d\n",
                  state->video_format, colour_description, state->matrix_coefficients,
                  state->display_horizontal_size, state->display_vertical_size);
  }
}

void quant_matrix_extension(DecoderState *state) {
  LayerInput *ld = state->layer;
  // Unlike in the sequence header, a flag of 0 leaves the matrix in force. A luma matrix is
  // written to its chroma counterpart as well.
  if (getbits1(state))
    read_matrix(ld->intra_quantiser_matrix, ld->chroma_intra_quantiser_matrix, state);
  if (getbits1(state))
    read_matrix(ld->non_intra_quantiser_matrix, ld->chroma_non_intra_quantiser_matrix, state);
  // The chroma matrices come last, so one sent separately overrides the copy that the luma load
  // has just made.
  if (getbits1(state))
    read_matrix(ld->chroma_intra_quantiser_matrix, nullptr, state);
  if (getbits1(state))
    read_matrix(ld->chroma_non_intra_quantiser_matrix, nullptr, state);

  if (state->verbose > 0)
    std::printf("quant matrix extension\n");
}

void sequence_scalable_extension(DecoderState *state) {
  LayerInput *ld = state->layer;
  // Stored as the 2-bit code plus one, giving 1 to 4; the message takes the one off again.
  ld->scalable_mode = getbits(2, state) + 1;
  int layer_id = getbits(4, state);

  // Only spatial scalability carries these sizes and factors; in the other modes the bits are not
  // there.
  if (ld->scalable_mode == SC_SPAT) {
    state->lower_layer_prediction_horizontal_size = getbits(14, state);
    flushbits(1, state);  // marker_bit
    state->lower_layer_prediction_vertical_size = getbits(14, state);
    state->horizontal_subsampling_factor_m = getbits(5, state);
    state->horizontal_subsampling_factor_n = getbits(5, state);
    state->vertical_subsampling_factor_m = getbits(5, state);
    state->vertical_subsampling_factor_n = getbits(5, state);
  }
  if (ld->scalable_mode == SC_TEMP)
    error("temporal scalability not implemented\n");

  if (state->verbose > 0) {
    std::printf("sequence scalable extension\n");
    if (state->verbose > 1)
      std::printf("  scalable_mode=%d layer_id=%d\n", ld->scalable_mode - 1, layer_id);
  }
}

// The number of offsets follows from progressive_sequence and from fields of the picture coding
// extension, which must therefore have been parsed before for the same picture. The offsets
// themselves are only printed.
void picture_display_extension(DecoderState *state) {
  int number_of_frame_centre_offsets;
  // In a progressive sequence the count is of frames shown: one, or two or three when the frame is
  // repeated.
  if (state->progressive_sequence) {
    if (state->repeat_first_field)
      number_of_frame_centre_offsets = state->top_field_first ? 3 : 2;
    else
      number_of_frame_centre_offsets = 1;
  } else {
    // Otherwise it is of fields shown: one for a field picture, two for a frame, three when its
    // first field is repeated.
    if (state->picture_structure != FRAME_PICTURE)
      number_of_frame_centre_offsets = 1;
    else
      number_of_frame_centre_offsets = state->repeat_first_field ? 3 : 2;
  }
  // Each offset pair takes 34 bits with its markers, so three of them take 102.
  for (int i = 0; i < number_of_frame_centre_offsets; i++) {
    int h = getbits(16, state);  // frame_centre_horizontal_offset
    flushbits(1, state);         // marker_bit
    int v = getbits(16, state);  // frame_centre_vertical_offset
    flushbits(1, state);         // marker_bit
    if (state->verbose > 1)
      std::printf("  frame centre offset %d: %d,%d\n", i, h, v);
  }
  if (state->verbose > 0)
    std::printf("picture display extension\n");
}

void picture_coding_extension(DecoderState *state) {
  LayerInput *ld = state->layer;
  state->coding_extension_read = 1;
  // Not cleared by later picture headers: it records that usable coding values exist, for pictures
  // that lack this extension.
  state->coding_extension_seen = 1;
  // The first index is the direction (0 forward, 1 backward), the second the component (0
  // horizontal, 1 vertical). Values are stored less one, as getMBs hands them to motion_vectors;
  // the message adds the one back.
  state->f_code[0][0] = getbits(4, state) - 1;
  state->f_code[0][1] = getbits(4, state) - 1;
  state->f_code[1][0] = getbits(4, state) - 1;
  state->f_code[1][1] = getbits(4, state) - 1;
  state->intra_dc_precision = getbits(2, state);
  state->picture_structure = getbits(2, state);
  state->top_field_first = getbits1(state);
  state->frame_pred_frame_dct = getbits1(state);
  state->concealment_motion_vectors = getbits1(state);
  // Held in the layer with alternate_scan, and consulted by quantiser_scale_for_code for each
  // slice and macroblock code of the picture.
  ld->q_scale_type = getbits1(state);
  state->intra_vlc_format = getbits1(state);
  ld->alternate_scan = getbits1(state);
  state->repeat_first_field = getbits1(state);
  int chroma_420_type = getbits1(state);
  state->progressive_frame = getbits1(state);
  int composite_display_flag = getbits1(state);
  // The 20 bits below are read only to move past them.
  if (composite_display_flag) {
    getbits1(state);      // v_axis
    getbits(3, state);    // field_sequence
    getbits1(state);      // sub_carrier
    getbits(7, state);    // burst_amplitude
    getbits(8, state);    // sub_carrier_phase
  }

  if (state->verbose > 0) {
    std::printf("picture coding extension\n");
    if (state->verbose > 1)
      std::printf("  f_code=%d,%d,%d,%d intra_dc_precision=%d picture_structure=%d "
                  "top_field_first=%d frame_pred_frame_dct=%d concealment_motion_vectors=%d "
                  "q_scale_type=%d intra_vlc_format=%d alternate_scan=%d "
                  "repeat_first_field=%d chroma_420_type=%d progressive_frame=%d\n",
                  state->f_code[0][0] + 1, state->f_code[0][1] + 1, state->f_code[1][0] + 1,
                  state->f_code[1][1] + 1, state->intra_dc_precision, state->picture_structure,
                  state->top_field_first, state->frame_pred_frame_dct,
                  state->concealment_motion_vectors, ld->q_scale_type, state->intra_vlc_format,
                  ld->alternate_scan, state->repeat_first_field, chroma_420_type,
                  state->progressive_frame);
  }
}

void picture_spatial_scalable_extension(DecoderState *state) {
  LayerInput *ld = state->layer;
  ld->spatial_picture = 1;
  state->lower_layer_temporal_reference = getbits(10, state);
  flushbits(1, state);  // marker_bit
  state->lower_layer_horizontal_offset = getbits(15, state);
  // The offset is a 15-bit two's complement number, while getbits returns it unsigned: 16383 stays
  // as it is, 16384 becomes -16384 and 32767 becomes -1.
  if (state->lower_layer_horizontal_offset >= 16384)
    state->lower_layer_horizontal_offset -= 32768;
  flushbits(1, state);  // marker_bit
  state->lower_layer_vertical_offset = getbits(15, state);
  if (state->lower_layer_vertical_offset >= 16384)
    state->lower_layer_vertical_offset -= 32768;
  // read_modes picks a row of its weight table with this index less one; for index 0 it uses
  // weight type 4 and reads no weight code from the macroblock.
  state->spatial_temporal_weight_code_table_index = getbits(2, state);
  state->lower_layer_progressive_frame = getbits1(state);
  state->lower_layer_deinterlaced_field_select = getbits1(state);

  if (state->verbose > 0) {
    std::printf("picture spatial scalable extension\n");
    if (state->verbose > 1)
      std::printf("  lower_layer_temporal_reference=%d offsets=%d,%d "
                  "spatial_temporal_weight_code_table_index=%d\n",
                  state->lower_layer_temporal_reference, state->lower_layer_horizontal_offset,
                  state->lower_layer_vertical_offset,
                  state->spatial_temporal_weight_code_table_index);
  }
}

void picture_temporal_scalable_extension(DecoderState *state) {
  (void)state;
  // None of the extension's fields are read before the error is raised.
  error("temporal scalability not supported\n");
}
