// Header layer: hand-made headers and extensions for every field kept, every
// extension kind and every message; then the headers of small streams made
// with the ffmpeg command-line tool (streams/make_streams.sh).
#include <gtest/gtest.h>

#include <string>

#include "gethdr.h"
#include "stream_helpers.h"

namespace {

// ---- header writers (syntax and widths of the video standards) ----

struct Matrix {
  // The flag goes into the stream even when it is false, but the 64 values follow only when it is
  // true. A default Matrix therefore writes a single 0 bit and leaves the decoder to fall back on
  // its default matrix.
  bool load = false;
  // Entry i is the i-th byte sent, not the i-th cell of the matrix: the decoder stores it at
  // _mpeg2_zig_zag_scan[i]. Each value is written in 8 bits, so it must stay within 255.
  int values[64] = {0};  // bitstream (zig-zag) order
};

// Without loaded matrices the fields after the start code take 62 bits plus two flags, exactly 8
// bytes; a loaded matrix adds 64 whole bytes. Width and height have 12 bits each, so sizes above
// 4095 need the high bits that sequence_extension writes.
void sequence_header(BitWriter &w, int h, int v, const Matrix &intra = Matrix(),
                     const Matrix &non_intra = Matrix(), int aspect = 1, int rate = 3,
                     int bit_rate_value = 1000, int vbv = 20) {
  w.code(SEQUENCE_HEADER_CODE)
      .put(h, 12).put(v, 12).put(aspect, 4).put(rate, 4).put(bit_rate_value, 18)
      .put(1, 1).put(vbv, 10).put(0, 1);
  // Each load flag is followed directly by its own values, so the place of the second flag depends
  // on the first. Writing both flags ahead of the values would make the decoder read matrix bytes
  // as a flag.
  for (const Matrix *m : {&intra, &non_intra}) {
    w.put(m->load, 1);
    if (m->load)
      for (int x : m->values)
        w.put(x, 8);
  }
}

// The defaults describe a plain progressive 4:2:0 stream: 0x48 splits into profile 4 and level 8.
// The hext, vext and bit_rate_ext fields hold high-order bits that the decoder joins to the
// sequence header's values.
struct SeqExt {
  int profile_and_level = 0x48, progressive = 1, chroma = 1, hext = 0, vext = 0;
  int bit_rate_ext = 0, vbv_ext = 0, low_delay = 0, frn = 0, frd = 0;
};

// Written after sequence_header, this is what makes the decoder treat the stream as MPEG-2; the
// tests that leave it out expect mpeg2 to be 0. The payload is 48 bits, so it ends on a byte
// boundary.
void sequence_extension(BitWriter &w, const SeqExt &e = SeqExt()) {
  w.code(EXTENSION_START_CODE).put(SEQUENCE_EXTENSION_ID, 4)
      .put(e.profile_and_level, 8).put(e.progressive, 1).put(e.chroma, 2).put(e.hext, 2)
      .put(e.vext, 2).put(e.bit_rate_ext, 12).put(1, 1).put(e.vbv_ext, 8).put(e.low_delay, 1)
      .put(e.frn, 2).put(e.frd, 5);
}

// The defaults give a header with no motion range to speak of: f_code and b_code are stored less
// one, so 1 becomes a size of 0. The vbv_delay is fixed at 0xFFFF, all 16 bits set, which would
// expose a field read too narrow.
void picture_header(BitWriter &w, int type, int temp_ref = 0, int full_f = 0, int f_code = 1,
                    int full_b = 0, int b_code = 1) {
  w.code(PICTURE_START_CODE).put(temp_ref, 10).put(type, 3).put(0xFFFF, 16);
  if (type == P_TYPE || type == B_TYPE)
    w.put(full_f, 1).put(f_code, 3);
  if (type == B_TYPE)
    w.put(full_b, 1).put(b_code, 3);
  w.put(0, 1);  // extra_bit_picture
}

struct PicCodingExt {
  // In stream order these are f_code[0][0], [0][1], [1][0] and [1][1]. The decoder keeps each one
  // less one, so 1, 2, 3, 15 are expected back as 0, 1, 2, 14; four different values show up a
  // swapped index.
  int f[4] = {1, 2, 3, 15};
  int dc = 2, structure = 3, tff = 1, fpfd = 0, cmv = 1, qst = 1, ivf = 1, alt = 1, rff = 0;
  int c420 = 0, prog = 0, composite = 0;
};

// The payload is 34 bits, or 54 with the composite part, so neither form ends on a byte boundary
// and the decoder has to find the next start code by aligning.
void picture_coding_extension(BitWriter &w, const PicCodingExt &e = PicCodingExt()) {
  w.code(EXTENSION_START_CODE).put(PICTURE_CODING_EXTENSION_ID, 4);
  for (int f : e.f)
    w.put(f, 4);
  w.put(e.dc, 2).put(e.structure, 2).put(e.tff, 1).put(e.fpfd, 1).put(e.cmv, 1).put(e.qst, 1)
      .put(e.ivf, 1).put(e.alt, 1).put(e.rff, 1).put(e.c420, 1).put(e.prog, 1).put(e.composite, 1);
  // These 20 bits may be present only when the composite flag just written is 1. Their values are
  // not compared afterwards; what counts is that the decoder gets past them to the slice code.
  if (e.composite)
    w.put(1, 1).put(5, 3).put(1, 1).put(100, 7).put(200, 8);
}

// A slice start code and a byte of slice data, which ends a picture's headers.
void slice(BitWriter &w, int row = 1) {
  // Rows count from 1, so row 1 gives SLICE_START_CODE_MIN itself.
  w.code(SLICE_START_CODE_MIN + row - 1).put(0x55, 8);
}

std::string stream_path(const char *name) {
  return std::string(MPEG2_STREAMS_DIR) + "/" + name;
}

// Passes over the slices of the current picture without messages, so that
// the next getheader finds the next picture.
void skip_slices(DecoderState *st) {
  // Must run between two getheader calls, because slices left in the stream would be reported
  // there as unexpected start codes. The first code outside the slice range is only peeked at, so
  // getheader still finds it; a slice code is flushed, or the next pass would meet the same one
  // again.
  for (;;) {
    startcode(st);
    unsigned int code = showbits(32, st);
    if (code < SLICE_START_CODE_MIN || code > SLICE_START_CODE_MAX)
      return;
    flushbits(32, st);
  }
}

// Picture types of all pictures up to the end of the sequence.
std::string picture_types(DecoderState *st) {
  // Types 1 to 4 index the letters I, P, B and D; a value outside that range, such as 0 or 5, maps
  // to index 0 and shows as a question mark instead of reading past the string. The picture a
  // caller has already fetched with getheader is not part of the result.
  std::string types;
  while (getheader(st)) {
    types += "?IPBD"[(st->pict_type >= 1 && st->pict_type <= 4) ? st->pict_type : 0];
    skip_slices(st);
  }
  return types;
}

}  // namespace

// ---- hand-made headers ----

TEST(Headers, EmptyFileEndsAtOnce) {
  // The second call checks that reaching the end is a lasting state and not a one-time answer.
  TestStream s(std::vector<uint8_t>{});
  EXPECT_EQ(getheader(s.state), 0);
  EXPECT_EQ(getheader(s.state), 0);
}

TEST(Headers, SequenceEndBeforeAnyPicture) {
  BitWriter w;
  sequence_header(w, 352, 240);
  w.code(SEQUENCE_END_CODE);
  // This picture lies behind the end code and must not be found: getheader has to return 0
  // although a valid header follows. The width check then shows that the sequence header before
  // the end code was still taken in.
  picture_header(w, I_TYPE);
  TestStream s(w.bytes);
  EXPECT_EQ(getheader(s.state), 0);
  EXPECT_EQ(s.state->horizontal_size, 352);
}

TEST(Headers, Mpeg1SequenceAndPicture) {
  BitWriter w;
  sequence_header(w, 352, 240, Matrix(), Matrix(), 1, 3, 1000, 20);
  // A group header of 25 time code bits and two flags, placed here to show that getheader reads
  // past it to the picture.
  w.code(GROUP_START_CODE).put(0, 25).put(1, 1).put(0, 1);
  // Forward and backward fields get different values so that a mix-up is seen: forward code 3 is
  // expected as forw_r_size 2, backward code 5 as back_r_size 4.
  picture_header(w, B_TYPE, 7, 1, 3, 0, 5);
  slice(w);
  TestStream s(w.bytes);
  ASSERT_EQ(getheader(s.state), 1);
  DecoderState *st = s.state;
  EXPECT_EQ(st->layer, st->base_layer);
  EXPECT_EQ(s.ld()->mpeg2, 0);
  EXPECT_EQ(st->horizontal_size, 352);
  EXPECT_EQ(st->vertical_size, 240);
  EXPECT_EQ(st->aspect_ratio, 1);
  EXPECT_EQ(st->picture_rate, 3);
  EXPECT_EQ(st->bit_rate_value, 1000);
  // The raw 18-bit value is kept, but the rate in bits per second stays 0 here. It is expected to
  // be filled in where a sequence extension is present, as in SequenceExtensionFields.
  EXPECT_EQ(st->bit_rate, 0.0f);
  EXPECT_EQ(st->vbv_buffer_size, 20);
  EXPECT_EQ(st->temp_ref, 7);
  EXPECT_EQ(st->pict_type, B_TYPE);
  EXPECT_EQ(st->vbv_delay, 0xFFFF);
  EXPECT_EQ(st->full_forw, 1);
  EXPECT_EQ(st->forw_r_size, 2);
  EXPECT_EQ(st->full_back, 0);
  EXPECT_EQ(st->back_r_size, 4);
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(s.ld()->intra_quantiser_matrix[i], _mpeg2_default_intra_quantizer_matrix[i]);
    EXPECT_EQ(s.ld()->non_intra_quantiser_matrix[i], 16);
  }
  // The reader stands on the slice start code, unconsumed.
  EXPECT_EQ(showbits(32, st), SLICE_START_CODE_MIN);
}

TEST(Headers, LoadedMatricesThenDefaultsAgain) {
  Matrix intra, non_intra;
  intra.load = non_intra.load = true;
  for (int i = 0; i < 64; i++) {
    // The intra values run from 1 to 64 and the others from 200 down to 137. The ranges do not
    // overlap and no value repeats, so a wrong scan position or exchanged matrices cannot go
    // unnoticed.
    intra.values[i] = i + 1;
    non_intra.values[i] = 200 - i;
  }
  BitWriter w;
  sequence_header(w, 64, 48, intra, non_intra);
  picture_header(w, I_TYPE);
  // A second sequence header with both flags at 0 must bring the defaults back, for the chroma
  // copies too. Keeping the loaded values would be the natural mistake, which is why both headers
  // go through the same decoder.
  sequence_header(w, 64, 48);
  picture_header(w, I_TYPE);
  TestStream s(w.bytes);
  LayerInput *ld = s.ld();

  ASSERT_EQ(getheader(s.state), 1);
  for (int i = 0; i < 64; i++) {
    int pos = _mpeg2_zig_zag_scan[i];
    EXPECT_EQ(ld->intra_quantiser_matrix[pos], i + 1);
    EXPECT_EQ(ld->non_intra_quantiser_matrix[pos], 200 - i);
    // No chroma matrix was sent, so the chroma matrices must follow the luma ones.
    EXPECT_EQ(ld->chroma_intra_quantiser_matrix[pos], i + 1);
    EXPECT_EQ(ld->chroma_non_intra_quantiser_matrix[pos], 200 - i);
  }
  ASSERT_EQ(getheader(s.state), 1);
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(ld->intra_quantiser_matrix[i], _mpeg2_default_intra_quantizer_matrix[i]);
    EXPECT_EQ(ld->chroma_intra_quantiser_matrix[i], _mpeg2_default_intra_quantizer_matrix[i]);
    EXPECT_EQ(ld->non_intra_quantiser_matrix[i], 16);
    EXPECT_EQ(ld->chroma_non_intra_quantiser_matrix[i], 16);
  }
}

TEST(Headers, QuantMatrixExtensionLoadsOnlyFlaggedMatrices) {
  struct {
    int flags;  // intra, non-intra, chroma intra, chroma non-intra (bit 3..0)
    bool intra, non_intra, chroma_intra, chroma_non_intra;
  } cases[] = {{0x2, false, false, true, false},
               {0x8, true, false, true, false},
               {0x4, false, true, false, true},
               {0x1, false, false, false, true},
               {0xF, true, true, true, true}};
  for (auto &c : cases) {
    BitWriter w;
    sequence_header(w, 64, 48);
    sequence_extension(w);
    w.code(EXTENSION_START_CODE).put(QUANT_MATRIX_EXTENSION_ID, 4);
    // The matrices are sent from bit 3 down to bit 0, each filled with the single value 100 + bit:
    // 103 intra, 102 non-intra, 101 chroma intra, 100 chroma non-intra. The value found later
    // tells which matrix it came from, and since all 64 entries are equal, looking at position 5
    // is enough.
    for (int bit = 3; bit >= 0; bit--) {
      w.put((c.flags >> bit) & 1, 1);
      if ((c.flags >> bit) & 1)
        for (int i = 0; i < 64; i++)
          w.put(100 + bit, 8);
    }
    picture_header(w, I_TYPE);
    TestStream s(w.bytes);
    ASSERT_EQ(getheader(s.state), 1);
    LayerInput *ld = s.ld();
    // Where the chroma matrix was loaded on its own it wins over the copy.
    int want_ci = (c.flags & 2) ? 101 : (c.flags & 8) ? 103 : _mpeg2_default_intra_quantizer_matrix[5];
    // For flags 0xF the chroma matrix has its own values, giving 100; for 0x4 only the luma one
    // was sent and is copied, giving 102; for 0x2 neither was sent and the default 16 stays.
    int want_cn = (c.flags & 1) ? 100 : (c.flags & 4) ? 102 : 16;
    EXPECT_EQ(ld->intra_quantiser_matrix[5], c.intra ? 103 : _mpeg2_default_intra_quantizer_matrix[5])
        << c.flags;
    EXPECT_EQ(ld->non_intra_quantiser_matrix[5], c.non_intra ? 102 : 16) << c.flags;
    EXPECT_EQ(ld->chroma_intra_quantiser_matrix[5], want_ci) << c.flags;
    EXPECT_EQ(ld->chroma_non_intra_quantiser_matrix[5], want_cn) << c.flags;
  }
}

TEST(Headers, SequenceExtensionFields) {
  struct {
    // The extension bits sit above the header's 12 size bits and 18 rate bits. In the first case 1
    // * 4096 + 240 gives 4336 lines; in the last, 4095 * 2^18 + 262143 gives 1073741823 units of
    // 400 bits per second. The byte pli splits into profile and level by nibble, so 0x85 is
    // profile 8, level 5.
    int vertical, vext, hext, pli, profile, level, brv, brext;
    int want_v, want_h;
    double want_rate;
  } cases[] = {
      {240, 1, 0, 0x48, 4, 8, 1000, 0, 4336, 352, 400000.0},
      {240, 0, 2, 0x85, 8, 5, 1000, 0, 240, 8192 + 352, 400000.0},
      {4095, 3, 3, 0x14, 1, 4, 262143, 4095, 16383, 16384 - 4096 + 352, 400.0 * 1073741823.0},
  };
  for (auto &c : cases) {
    BitWriter w;
    sequence_header(w, 352, c.vertical, Matrix(), Matrix(), 1, 3, c.brv);
    SeqExt e;
    e.profile_and_level = c.pli;
    e.vext = c.vext;
    e.hext = c.hext;
    e.bit_rate_ext = c.brext;
    e.progressive = 0;
    e.chroma = 2;
    e.low_delay = 1;
    sequence_extension(w, e);
    picture_header(w, I_TYPE);
    TestStream s(w.bytes);
    // Set to a wrong value beforehand, so that the SC_NONE expected below proves that the sequence
    // extension resets the mode.
    s.ld()->scalable_mode = SC_SPAT;
    ASSERT_EQ(getheader(s.state), 1);
    DecoderState *st = s.state;
    EXPECT_EQ(s.ld()->mpeg2, 1);
    EXPECT_EQ(s.ld()->scalable_mode, SC_NONE);
    EXPECT_EQ(st->vertical_size, c.want_v);
    EXPECT_EQ(st->horizontal_size, c.want_h);
    EXPECT_EQ(st->profile, c.profile);
    EXPECT_EQ(st->level, c.level);
    // The cast rounds the expected rate to single precision as the stored value is. The largest
    // rate has no exact float, so comparing with the double would fail.
    EXPECT_EQ(st->bit_rate, (float)c.want_rate);
    EXPECT_EQ(st->progressive_sequence, 0);
    EXPECT_EQ(st->chroma_format, 2);
    EXPECT_EQ(st->low_delay, 1);
  }
}

TEST(Headers, SequenceDisplayExtension) {
  // The three colour bytes are present only when the flag is 1. With the flag at 0 the sizes
  // follow at once, so a decoder that read the bytes regardless would get the sizes wrong as well.
  for (int colour : {0, 1}) {
    BitWriter w;
    sequence_header(w, 720, 576);
    sequence_extension(w);
    w.code(EXTENSION_START_CODE).put(SEQUENCE_DISPLAY_EXTENSION_ID, 4).put(2, 3).put(colour, 1);
    if (colour)
      w.put(5, 8).put(6, 8).put(7, 8);
    w.put(704, 14).put(1, 1).put(480, 14);
    picture_header(w, I_TYPE);
    TestStream s(w.bytes);
    ASSERT_EQ(getheader(s.state), 1);
    DecoderState *st = s.state;
    EXPECT_EQ(st->video_format, 2);
    EXPECT_EQ(st->colour_primaries, colour ? 5 : 0);
    EXPECT_EQ(st->transfer_characteristics, colour ? 6 : 0);
    EXPECT_EQ(st->matrix_coefficients, colour ? 7 : 0);
    EXPECT_EQ(st->display_horizontal_size, 704);
    EXPECT_EQ(st->display_vertical_size, 480);
  }
}

TEST(Headers, PictureCodingExtension) {
  for (int composite : {0, 1}) {
    BitWriter w;
    sequence_header(w, 720, 576);
    sequence_extension(w);
    // The code 7 belongs to the old picture header and ends up as forw_r_size 6. It is stored
    // apart from the f_code array, which must hold the extension's values.
    picture_header(w, P_TYPE, 0, 0, 7);
    PicCodingExt e;
    e.composite = composite;
    picture_coding_extension(w, e);
    slice(w);
    TestStream s(w.bytes);
    ASSERT_EQ(getheader(s.state), 1);
    DecoderState *st = s.state;
    EXPECT_EQ(st->f_code[0][0], 0);
    EXPECT_EQ(st->f_code[0][1], 1);
    EXPECT_EQ(st->f_code[1][0], 2);
    EXPECT_EQ(st->f_code[1][1], 14);  // 15, unused direction
    EXPECT_EQ(st->intra_dc_precision, 2);
    EXPECT_EQ(st->picture_structure, 3);
    EXPECT_EQ(st->top_field_first, 1);
    EXPECT_EQ(st->frame_pred_frame_dct, 0);
    EXPECT_EQ(st->concealment_motion_vectors, 1);
    EXPECT_EQ(s.ld()->q_scale_type, 1);
    EXPECT_EQ(st->intra_vlc_format, 1);
    EXPECT_EQ(s.ld()->alternate_scan, 1);
    EXPECT_EQ(st->repeat_first_field, 0);
    EXPECT_EQ(st->progressive_frame, 0);
    EXPECT_EQ(st->forw_r_size, 6);  // header field kept as in MPEG-1
    EXPECT_EQ(showbits(32, st), SLICE_START_CODE_MIN);
  }
}

TEST(Headers, DPictureLeavesVectorFieldsAlone) {
  BitWriter w;
  sequence_header(w, 64, 48);
  // Sets all four vector fields to values that the later pictures can be checked against: forward
  // code 4 is stored as 3, backward code 6 as 5, and both full flags are 1.
  picture_header(w, B_TYPE, 0, 1, 4, 1, 6);
  picture_header(w, D_TYPE);
  picture_header(w, P_TYPE, 0, 0, 2);
  TestStream s(w.bytes);
  DecoderState *st = s.state;
  ASSERT_EQ(getheader(st), 1);
  ASSERT_EQ(getheader(st), 1);
  EXPECT_EQ(st->pict_type, D_TYPE);
  EXPECT_EQ(st->forw_r_size, 3);
  EXPECT_EQ(st->full_forw, 1);
  EXPECT_EQ(st->back_r_size, 5);
  EXPECT_EQ(st->full_back, 1);
  ASSERT_EQ(getheader(st), 1);  // a P picture keeps the backward fields
  EXPECT_EQ(st->forw_r_size, 1);
  EXPECT_EQ(st->full_forw, 0);
  EXPECT_EQ(st->back_r_size, 5);
  EXPECT_EQ(st->full_back, 1);
}

TEST(Headers, ScalableExtensions) {
  BitWriter w;
  sequence_header(w, 704, 480);
  sequence_extension(w);
  // Mode 1 in two bits selects spatial scalability. The lower layer size differs from the 704x480
  // of the sequence, and the four subsampling factors are 1, 2, 3 and 4, so fields stored in the
  // wrong order are seen.
  w.code(EXTENSION_START_CODE).put(SEQUENCE_SCALABLE_EXTENSION_ID, 4).put(1, 2).put(3, 4)
      .put(352, 14).put(1, 1).put(240, 14).put(1, 5).put(2, 5).put(3, 5).put(4, 5);
  picture_header(w, I_TYPE);
  // The offsets are 15-bit two's complement numbers: 0x7FFF must come out as -1 and 0x3FFF as the
  // largest value, 16383.
  w.code(EXTENSION_START_CODE).put(PICTURE_SPATIAL_SCALABLE_EXTENSION_ID, 4)
      .put(513, 10).put(1, 1).put(0x7FFF, 15).put(1, 1).put(0x3FFF, 15).put(2, 2).put(1, 1).put(1, 1);
  picture_header(w, I_TYPE);
  // 0x4000 has only the sign bit set and is the smallest offset, -16384.
  w.code(EXTENSION_START_CODE).put(PICTURE_SPATIAL_SCALABLE_EXTENSION_ID, 4)
      .put(0, 10).put(1, 1).put(0x4000, 15).put(1, 1).put(0, 15).put(0, 2).put(0, 1).put(0, 1);
  picture_header(w, I_TYPE);
  TestStream s(w.bytes);
  DecoderState *st = s.state;
  ASSERT_EQ(getheader(st), 1);
  EXPECT_EQ(s.ld()->scalable_mode, SC_SPAT);
  EXPECT_EQ(st->lower_layer_prediction_horizontal_size, 352);
  EXPECT_EQ(st->lower_layer_prediction_vertical_size, 240);
  EXPECT_EQ(st->horizontal_subsampling_factor_m, 1);
  EXPECT_EQ(st->horizontal_subsampling_factor_n, 2);
  EXPECT_EQ(st->vertical_subsampling_factor_m, 3);
  EXPECT_EQ(st->vertical_subsampling_factor_n, 4);
  EXPECT_EQ(s.ld()->spatial_picture, 1);
  EXPECT_EQ(st->lower_layer_temporal_reference, 513);
  EXPECT_EQ(st->lower_layer_horizontal_offset, -1);
  EXPECT_EQ(st->lower_layer_vertical_offset, 16383);
  EXPECT_EQ(st->spatial_temporal_weight_code_table_index, 2);
  EXPECT_EQ(st->lower_layer_progressive_frame, 1);
  EXPECT_EQ(st->lower_layer_deinterlaced_field_select, 1);
  ASSERT_EQ(getheader(st), 1);
  EXPECT_EQ(st->lower_layer_horizontal_offset, -16384);
  EXPECT_EQ(st->lower_layer_vertical_offset, 0);
  ASSERT_EQ(getheader(st), 1);  // the next picture header clears the flag
  EXPECT_EQ(s.ld()->spatial_picture, 0);
}

// Messages: text exact, decoding goes on to the picture behind them.
struct MessageCase {
  // Also serves as the suffix of the test name, for which GoogleTest takes only letters, digits
  // and underscores and wants no duplicates. The struct does not own the text, so it has to be a
  // string literal or something that lives as long.
  const char *name;
  std::vector<uint8_t> bytes;
  std::string stderr_text;
};

// GoogleTest picks this up by its name and signature when it prints a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const MessageCase &c, std::ostream *os) { *os << c.name; }

class HeaderMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(HeaderMessages, PrintedAndPassedOver) {
  const MessageCase &c = GetParam();
  BitWriter w;
  sequence_header(w, 64, 48);
  sequence_extension(w);
  // The case bytes are appended straight to the vector, past the bit writer, so the position must
  // be on a byte boundary first.
  w.align();
  w.bytes.insert(w.bytes.end(), c.bytes.begin(), c.bytes.end());
  // Brings the bit count up to the bytes added by hand; otherwise the writer's count would no
  // longer agree with its buffer when the picture header is written.
  w.nbits = (int)w.bytes.size() * 8;
  // The temporal reference 5 marks this picture, so the check at the end shows that decoding
  // resumed at the real header and not at something inside the case bytes.
  picture_header(w, P_TYPE, 5);
  picture_coding_extension(w);
  TestStream s(w.bytes);
  testing::internal::CaptureStderr();
  int r = getheader(s.state);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(s.state->temp_ref, 5);
}

// The id fills the upper four bits of the fifth byte, so id 11 gives 0xB0. The lower four bits are
// 0 and already belong to the extension's payload. The default tail holds no start code prefix,
// which would end the extension early.
std::vector<uint8_t> ext(int id, std::vector<uint8_t> tail = {0x12, 0x34}) {
  std::vector<uint8_t> v = {0x00, 0x00, 0x01, 0xB5, (uint8_t)(id << 4)};
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

std::vector<MessageCase> message_cases() {
  std::vector<MessageCase> v;
  for (int id : {0, 6, 13, 14, 15})
    v.push_back({"", ext(id), "reserved extension start code ID " + std::to_string(id) + "\n"});
  static const char *names[] = {"reserved0", "reserved6", "reserved13", "reserved14",
                                "reserved15"};
  // Replaces the empty names given above, since an empty test suffix is not accepted. It must run
  // before further cases are added, because it walks the whole vector and names has just five
  // entries.
  for (size_t i = 0; i < v.size(); i++)
    v[i].name = names[i];
  // defined extensions that nothing uses pass silently
  v.push_back({"copyright", ext(4, {0x80, 0x00, 0x10, 0x00, 0x00, 0x20}), ""});
  v.push_back({"camera_parameters", ext(11), ""});
  v.push_back({"itu_t", ext(12), ""});
  v.push_back({"temporal_picture", ext(10), "temporal scalability not supported\n"});
  // scalable_mode 3 (temporal), twice: a message each time
  std::vector<uint8_t> temporal = {0x00, 0x00, 0x01, 0xB5, 0x5C, 0x00, 0xFF};
  // The byte 0x5C holds extension id 5 in its upper half and mode 3 in the next two bits. Sending
  // the extension twice shows that the message is not limited to its first appearance.
  std::vector<uint8_t> twice = temporal;
  twice.insert(twice.end(), temporal.begin(), temporal.end());
  v.push_back({"temporal_sequence_twice", twice,
               "temporal scalability not implemented\ntemporal scalability not implemented\n"});
  // The three zero bytes at the end run into the zeros of the next start code, so the search has
  // to cope with a prefix of more than two zeros.
  v.push_back({"user_data", {0x00, 0x00, 0x01, 0xB2, 'h', 'i', 0x00, 0x00, 0x00}, ""});
  v.push_back({"pack_start", {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04}, "Unexpected startcode 000001ba (ignored)\n"});
  // Slices of a picture whose start code was lost: said once for the
  // picture; a slice that starts no later than the one before it starts
  // another lost picture.
  v.push_back({"left_over_slices", {0x00, 0x00, 0x01, 0x01, 0xAA, 0x00, 0x00, 0x01, 0xAF, 0x00},
               "Unexpected startcode 00000101 (ignored)\n"});
  v.push_back({"left_over_slices_of_two_pictures",
               {0x00, 0x00, 0x01, 0x01, 0xAA, 0x00, 0x00, 0x01, 0x01, 0xAA},
               "Unexpected startcode 00000101 (ignored)\nUnexpected startcode 00000101 (ignored)\n"});
  // The bytes 0, 0, 2 look like the beginning of a start code but lack the final 1, so they must
  // be skipped without a message.
  v.push_back({"garbage", {0xFF, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0x12}, ""});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderMessages, ::testing::ValuesIn(message_cases()),
                         [](const ::testing::TestParamInfo<MessageCase> &i) { return std::string(i.param.name); });

TEST(Headers, ExtBitInfoConsumesFlagsAndBytes) {
  BitWriter w;
  // Two rounds of a 1 flag with a byte, then the closing 0: 9 + 9 + 1 = 19 bits. The three ones
  // behind them show that reading stopped exactly there.
  w.put(1, 1).put(0xAB, 8).put(1, 1).put(0xCD, 8).put(0, 1).put(0x7, 3);
  TestStream s(w.bytes);
  EXPECT_EQ(ext_bit_info(s.state), 0);
  EXPECT_EQ(s.ld()->bits_consumed, 19);
  EXPECT_EQ(getbits(3, s.state), 7);
}

// quantiser_scale_code mapping of the slice header, and what the header reads;
// code 0 (forbidden) is a bitstream error, and the rest of the header is read.
TEST(Headers, SliceHeader) {
  struct {
    int mpeg2, q_scale_type, scalable_mode, vertical_size;
    int code;
    int want_scale;
    int extra;  // 0: no extra information; 1: intra_slice path
  } cases[] = {
      {0, 0, 0, 240, 31, 31, 0},     {1, 0, 0, 240, 31, 62, 0},   {1, 1, 0, 240, 31, 112, 0},
      {0, 0, 0, 240, 0, 0, 0},       {1, 0, 0, 240, 0, 0, 0},     {1, 1, 0, 240, 0, 0, 0},
      {1, 1, 0, 240, 9, 10, 1},      {0, 0, 0, 3000, 5, 5, 1},    {1, 0, 0, 3000, 5, 10, 0},
      {1, 0, SC_DP, 240, 7, 14, 1},
  };
  for (auto &c : cases) {
    BitWriter w;
    int ext = 0;
    // The three extra row bits exist only in MPEG-2 streams taller than 2800 lines. The case with
    // mpeg2 0 and height 3000 checks that height alone is not enough.
    bool reads_ext = c.mpeg2 && c.vertical_size > 2800;
    if (reads_ext)
      w.put(ext = 5, 3);
    // The order matters: row extension first, then the 7-bit breakpoint, then the scale code.
    if (c.scalable_mode == SC_DP)
      w.put(99, 7);
    w.put(c.code, 5);
    int bits;
    if (c.extra) {
      // flag 1, intra_slice 1, 7 reserved bits, then one extra byte and a final 0
      w.put(1, 1).put(1, 1).put(0x7F, 7).put(1, 1).put(0x5A, 8).put(0, 1);
      // The 9 is one continuation flag with its byte, and the last 1 is the closing 0 flag: 24
      // bits in all. The data-partitioning case adds 7 for its breakpoint and so expects 31.
      bits = 5 + 1 + 1 + 7 + 9 + 1;
    } else {
      w.put(0, 1);
      bits = 5 + 1;
    }
    bits += (reads_ext ? 3 : 0) + (c.scalable_mode == SC_DP ? 7 : 0);
    // Two marker bits right behind the header; reading 3 there later confirms the position
    // independently of the bit counter.
    w.put(0x3, 2);
    TestStream s(w.bytes);
    // getslicehdr is called without any earlier header, so everything it depends on is set by
    // hand.
    s.ld()->mpeg2 = c.mpeg2;
    s.ld()->q_scale_type = c.q_scale_type;
    s.ld()->scalable_mode = c.scalable_mode;
    // Starts at 1 so that a header without extra information has to clear it.
    s.ld()->intra_slice = 1;
    s.state->vertical_size = c.vertical_size;
    testing::internal::CaptureStderr();
    EXPECT_EQ(getslicehdr(s.state), ext);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.code == 0 ? "Invalid quantiser_scale_code 0\n" : "");
    EXPECT_EQ(s.state->fault, c.code == 0 ? 1 : 0) << c.code;
    EXPECT_EQ(s.state->picture_damaged, c.code == 0 ? 1 : 0) << c.code;
    EXPECT_EQ(s.ld()->quantiser_scale, c.want_scale) << c.code;
    EXPECT_EQ(s.ld()->intra_slice, c.extra);
    EXPECT_EQ(s.ld()->bits_consumed, bits);
    EXPECT_EQ(getbits(2, s.state), 3);
    if (c.scalable_mode == SC_DP) {
      EXPECT_EQ(s.ld()->priority_breakpoint, 99);
    }
  }
}

// ---- streams made with ffmpeg ----

TEST(StreamHeaders, Mpeg1) {
  TestStream s(stream_path("mpeg1_352x240.m1v"));
  DecoderState *st = s.state;
  ASSERT_EQ(getheader(st), 1);
  EXPECT_EQ(s.ld()->mpeg2, 0);
  EXPECT_EQ(st->horizontal_size, 352);
  EXPECT_EQ(st->vertical_size, 240);
  EXPECT_EQ(st->picture_rate, 3);
  EXPECT_EQ(st->bit_rate, 0.0f);
  EXPECT_EQ(st->pict_type, I_TYPE);
  EXPECT_EQ(s.ld()->intra_quantiser_matrix[63], 83);
  EXPECT_EQ(s.ld()->non_intra_quantiser_matrix[0], 16);
  // The first picture has been fetched already, so its slices are passed over here and the list
  // below begins with the second picture.
  skip_slices(st);
  EXPECT_EQ(picture_types(st), "PBB");
  EXPECT_EQ(getheader(st), 0);  // the end stays the end
}

TEST(StreamHeaders, Mpeg1OddSize) {
  TestStream s(stream_path("mpeg1_100x60.m1v"));
  EXPECT_EQ(picture_types(s.state), "IPP");
  // The size must be the one in the header, not rounded up to whole macroblocks, which would be
  // 112x64.
  EXPECT_EQ(s.state->horizontal_size, 100);
  EXPECT_EQ(s.state->vertical_size, 60);
}

TEST(StreamHeaders, Mpeg2LoadedMatricesAndPictureCodingFlags) {
  TestStream s(stream_path("mpeg2_176x144_matrices.m2v"));
  DecoderState *st = s.state;
  LayerInput *ld = s.ld();
  ASSERT_EQ(getheader(st), 1);
  EXPECT_EQ(ld->mpeg2, 1);
  EXPECT_EQ(st->horizontal_size, 176);
  EXPECT_EQ(st->vertical_size, 144);
  EXPECT_EQ(st->profile, 4);  // main profile
  EXPECT_EQ(st->level, 8);    // main level
  EXPECT_EQ(st->chroma_format, CHROMA420);
  EXPECT_EQ(st->progressive_sequence, 0);  // the encoder marks alternate-scan streams interlaced
  EXPECT_EQ(st->bit_rate, 1000000.0f);
  EXPECT_EQ(st->video_format, 1);          // PAL
  EXPECT_EQ(st->matrix_coefficients, 1);   // BT.709
  EXPECT_EQ(st->colour_primaries, 1);
  EXPECT_EQ(st->transfer_characteristics, 1);
  EXPECT_EQ(st->display_horizontal_size, 176);
  EXPECT_EQ(st->display_vertical_size, 144);
  // make_streams.sh gives the matrices in natural order: 8, 9, ... and 16, 17, ...
  for (int i = 0; i < 64; i++) {
    // The matrices are compared by cell, in contrast to their zig-zag order in the stream, so a
    // missing or doubled reordering fails here at the first cell that differs.
    ASSERT_EQ(ld->intra_quantiser_matrix[i], 8 + i) << i;
    ASSERT_EQ(ld->non_intra_quantiser_matrix[i], 16 + i) << i;
    ASSERT_EQ(ld->chroma_intra_quantiser_matrix[i], 8 + i) << i;
    ASSERT_EQ(ld->chroma_non_intra_quantiser_matrix[i], 16 + i) << i;
  }
  EXPECT_EQ(ld->q_scale_type, 1);
  EXPECT_EQ(ld->alternate_scan, 1);
  EXPECT_EQ(st->intra_vlc_format, 1);
  EXPECT_EQ(st->intra_dc_precision, 2);  // 10 bits
  EXPECT_EQ(st->picture_structure, FRAME_PICTURE);
  EXPECT_EQ(st->pict_type, I_TYPE);
  skip_slices(st);
  EXPECT_EQ(picture_types(st), "PBP");
}

TEST(StreamHeaders, Mpeg2Interlaced) {
  TestStream s(stream_path("mpeg2_96x90_interlaced.m2v"));
  DecoderState *st = s.state;
  ASSERT_EQ(getheader(st), 1);
  EXPECT_EQ(st->vertical_size, 90);
  EXPECT_EQ(st->progressive_sequence, 0);
  EXPECT_EQ(st->progressive_frame, 0);
  EXPECT_EQ(st->picture_structure, FRAME_PICTURE);
  EXPECT_EQ(st->frame_pred_frame_dct, 0);
  EXPECT_EQ(st->top_field_first, 1);
}

TEST(StreamHeaders, Mpeg2Chroma422) {
  TestStream s(stream_path("mpeg2_64x48_422.m2v"));
  DecoderState *st = s.state;
  ASSERT_EQ(getheader(st), 1);
  EXPECT_EQ(st->chroma_format, CHROMA422);
  EXPECT_EQ(st->profile, 8);  // 4:2:2 profile, escape bit set
  EXPECT_EQ(st->level, 5);
  skip_slices(st);
  EXPECT_EQ(picture_types(st), "PP");
}

TEST(StreamHeaders, SystemStreamCodesAreReportedAndPassedOver) {
  TestStream s(stream_path("mpeg1_64x48_system.mpg"));
  testing::internal::CaptureStderr();
  int r = getheader(s.state);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r, 1);
  EXPECT_EQ(s.state->horizontal_size, 64);
  // Searching backwards from position 0 can match only at the very start, so this tests a prefix.
  // Later messages depend on the contents of the stream and are left open.
  EXPECT_EQ(err.rfind("Unexpected startcode 000001ba (ignored)\n", 0), 0u) << err;
}

TEST(StreamHeaders, RewindParsesTheSameAgain) {
  TestStream s(stream_path("mpeg2_176x144_matrices.m2v"));
  // Reads right to the end, so the rewind has to undo the end state as well as the position.
  std::string first = picture_types(s.state);
  s.rewind();
  EXPECT_EQ(picture_types(s.state), first);
}

TEST(StreamHeaders, TruncatedStreamsEnd) {
  // Every prefix of a real stream ends the header loop with 0 after finitely
  // many pictures (the reader supplies the end code).
  std::vector<uint8_t> data;
  {
    FILE *f = fopen(stream_path("mpeg2_176x144_matrices.m2v").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // An int, because a char could not tell the byte 0xFF from EOF.
    int ch;
    while ((ch = fgetc(f)) != EOF)
      data.push_back((uint8_t)ch);
    fclose(f);
  }
  // Starts with the empty prefix; the odd step of 97 bytes makes the cuts fall at varying places
  // inside headers and slices.
  for (size_t len = 0; len < data.size(); len += 97) {
    TestStream s(std::vector<uint8_t>(data.begin(), data.begin() + len));
    s.state->quiet = 1;
    int pictures = 0;
    while (getheader(s.state)) {
      pictures++;
      skip_slices(s.state);
      // Guards against an endless loop: the whole stream has four pictures, so a count of 10 means
      // that the end is never reported.
      ASSERT_LT(pictures, 10);
    }
  }
}
