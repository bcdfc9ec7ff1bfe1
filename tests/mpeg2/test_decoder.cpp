// Shared decoder routines: zero-filled records, allocation, the clip table,
// messages, bit traces, and the constant scan and quantiser tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "decoder.h"

TEST(DecoderRecords, FreshRecordsReadAsZero) {
  auto *st = (DecoderState *)_mpeg2_MALLOC(sizeof(DecoderState));
  auto *ld = (LayerInput *)_mpeg2_MALLOC(sizeof(LayerInput));
  ASSERT_NE(st, nullptr);
  ASSERT_NE(ld, nullptr);
  std::vector<char> zero(std::max(sizeof(DecoderState), sizeof(LayerInput)), 0);
  EXPECT_EQ(std::memcmp(st, zero.data(), sizeof(DecoderState)), 0);
  EXPECT_EQ(std::memcmp(ld, zero.data(), sizeof(LayerInput)), 0);
  EXPECT_EQ(st->layer, nullptr);
  EXPECT_EQ(st->lower_layer_name_template[0], '\0');
  _mpeg2_FREE(ld);
  _mpeg2_FREE(st);
  _mpeg2_FREE(nullptr);
}

TEST(DecoderRecords, ImageInfoLayout) {
  EXPECT_EQ(offsetof(MPEGImageInfo, BitMapPad), 20u);
  EXPECT_EQ(offsetof(MPEGImageInfo, Decoder), 24u);
  EXPECT_EQ(sizeof(LayerInput::block), 12u * 64u * 2u);
}

TEST(DecoderRecords, FailedAllocationReturnsNull) {
  EXPECT_EQ(_mpeg2_MALLOC(-1), nullptr);
  // A zero-byte request still succeeds, so success is never mistaken for failure.
  void *p = _mpeg2_MALLOC(0);
  EXPECT_NE(p, nullptr);
  _mpeg2_FREE(p);
}

TEST(DecoderRoutines, ClipTable) {
  _mpeg2_init_clip();
  ASSERT_NE(_mpeg2_clip, nullptr);
  unsigned char *first = _mpeg2_clip;
  _mpeg2_init_clip();  // a second initialisation leaves it
  EXPECT_EQ(_mpeg2_clip, first);
  EXPECT_EQ(_mpeg2_clip, _mpeg2_cliptab + 384);
  for (int i = -384; i < 640; i++)
    ASSERT_EQ(_mpeg2_clip[i], std::clamp(i, 0, 255)) << i;
}

TEST(DecoderRoutines, ErrorPrintsTextUnchanged) {
  testing::internal::CaptureStderr();
  error("Frame Memory allocation failed\n");
  error("RGB_dither malloc failed");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Frame Memory allocation failed\nRGB_dither malloc failed");
}

TEST(DecoderRoutines, Printbits) {
  struct {
    int code, length, count;
    const char *out;
  } cases[] = {{5, 3, 3, "101"}, {5, 3, 2, "10"}, {0x1B7, 32, 32, "00000000000000000000000110110111"},
               {1, 1, 1, "1"}, {6, 4, 4, "0110"}, {3, 2, 0, ""}};
  for (auto &c : cases) {
    testing::internal::CaptureStdout();
    printbits(c.code, c.length, c.count);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.code << "/" << c.length;
  }
}

// The zig-zag scan walks the anti-diagonals, alternating direction.
TEST(DecoderTables, ZigZagIsTheDiagonalWalk) {
  int i = 0;
  for (int d = 0; d < 15; d++) {
    int lo = std::max(0, d - 7), hi = std::min(d, 7);
    for (int k = lo; k <= hi; k++) {
      int row = (d & 1) ? k : d - k;  // odd diagonals run downwards
      int col = d - row;
      ASSERT_EQ(_mpeg2_zig_zag_scan[i], row * 8 + col) << "scan index " << i;
      i++;
    }
  }
}

// The alternate scan as the standard's figure prints it: the scan index at
// each (row, column); the table must be its inverse.
TEST(DecoderTables, AlternateScanInvertsTheFigure) {
  const int figure[8][8] = {{0, 4, 6, 20, 22, 36, 38, 52},   {1, 5, 7, 21, 23, 37, 39, 53},
                            {2, 8, 19, 24, 34, 40, 50, 54},  {3, 9, 18, 25, 35, 41, 51, 55},
                            {10, 17, 26, 30, 42, 46, 56, 60}, {11, 16, 27, 31, 43, 47, 57, 61},
                            {12, 15, 28, 32, 44, 48, 58, 62}, {13, 14, 29, 33, 45, 49, 59, 63}};
  for (int r = 0; r < 8; r++)
    for (int c = 0; c < 8; c++)
      EXPECT_EQ(_mpeg2_alternate_scan[figure[r][c]], r * 8 + c);
}

TEST(DecoderTables, DefaultIntraMatrix) {
  // DC weight 8, largest weight 83 in the corner, non-decreasing along every
  // row and every column (natural order, not zig-zag).
  const unsigned char *m = _mpeg2_default_intra_quantizer_matrix;
  EXPECT_EQ(m[0], 8);
  EXPECT_EQ(m[1], 16);
  EXPECT_EQ(m[8], 16);
  EXPECT_EQ(m[63], 83);
  for (int r = 0; r < 8; r++)
    for (int c = 0; c < 8; c++) {
      if (c > 0) {
        EXPECT_GE(m[r * 8 + c], m[r * 8 + c - 1]);
      }
      if (r > 0) {
        EXPECT_GE(m[r * 8 + c], m[(r - 1) * 8 + c]);
      }
    }
}

TEST(DecoderTables, NonLinearQuantiserScale) {
  // 1..8 step 1, then step 2 to 24, step 4 to 56, step 8 to 112.
  int expect = 0, step = 1;
  for (int code = 0; code < 32; code++) {
    EXPECT_EQ(_mpeg2_non_linear_mquant_table[code], expect) << code;
    if (code == 8)
      step = 2;
    else if (code == 16)
      step = 4;
    else if (code == 24)
      step = 8;
    expect += step;
  }
}
