// Frame output: palette and ordered dither against known colours, the
// bottom-up row order of the RGB frame, chroma sampling per format, the
// interlaced frames, and the fast conversion against the per-pixel one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decoder.h"
#include "mpeg2.h"
#include "store.h"

namespace {

// A decoder state with the geometry of a w x h frame (multiples of 16) and
// its own planes; the output buffers come from init_display.
struct OutputFixture {
  DecoderState *st;
  std::vector<unsigned char> y, u, v;
  FramePlanes planes;

  OutputFixture(int w, int h, int chroma_format, int matrix, int progressive = 1) {
    st = (DecoderState *)_mpeg2_MALLOC(sizeof(DecoderState));
    st->coded_width = w;
    st->coded_height = h;
    st->horizontal_size = w;
    st->vertical_size = h;
    st->chroma_format = chroma_format;
    st->chroma_width = chroma_format == CHROMA444 ? w : w / 2;
    st->chroma_height = chroma_format == CHROMA420 ? h / 2 : h;
    st->matrix_coefficients = matrix;
    st->progressive_sequence = progressive;
    st->output_type = OUTPUT_RGB;
    y.assign((size_t)w * h, 0);
    u.assign((size_t)st->chroma_width * st->chroma_height, 0);
    v.assign(u.size(), 0);
    planes[0] = y.data();
    planes[1] = u.data();
    planes[2] = v.data();
    init_display(st);
    init_dither();
  }
  ~OutputFixture() {
    _mpeg2_FREE(st->dithered_image);
    _mpeg2_FREE(st->dithered_image2);
    _mpeg2_FREE(st->RGB_dither);
    _mpeg2_FREE(st);
  }
  void fill(int Y, int Cb, int Cr) {
    std::fill(y.begin(), y.end(), (unsigned char)Y);
    std::fill(u.begin(), u.end(), (unsigned char)Cb);
    std::fill(v.begin(), v.end(), (unsigned char)Cr);
  }
  // RGB of picture pixel (x, y), row 0 being the top of the picture.
  const unsigned char *rgb(int px, int py) const {
    return st->RGB_dither + 3 * (st->coded_width * (st->coded_height - 1 - py) + px);
  }
  int index(int px, int py) const { return st->dithered_image[py * st->coded_width + px]; }
};

const int kDither[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

void expect_rgb(const unsigned char *p, int r, int g, int b) {
  EXPECT_EQ(p[0], r);
  EXPECT_EQ(p[1], g);
  EXPECT_EQ(p[2], b);
}

TEST(Output, MidGreyIsACheckerboardOfTwoPaletteColours) {
  OutputFixture f(16, 16, CHROMA420, 5);
  f.fill(128, 128, 128);
  dither(&f.planes, f.st);
  for (int py = 0; py < 16; py++)
    for (int px = 0; px < 16; px++) {
      const bool low = kDither[py & 3][px & 3] < 8;
      EXPECT_EQ(f.index(px, py), low ? 117 : 138) << px << "," << py;
      if (low)
        expect_rgb(f.rgb(px, py), 96, 140, 89);
      else
        expect_rgb(f.rgb(px, py), 165, 120, 172);
    }
}

struct UniformCase {
  int value, index, r, g, b;
};

TEST(Output, BlackAndWhiteExtremes) {
  const UniformCase cases[] = {{0, 16, 0, 67, 0}, {255, 239, 255, 194, 255}};
  for (const UniformCase &c : cases) {
    OutputFixture f(32, 16, CHROMA420, 5);
    f.fill(c.value, c.value, c.value);
    dither(&f.planes, f.st);
    for (int py = 0; py < 16; py++)
      for (int px = 0; px < 32; px++) {
        ASSERT_EQ(f.index(px, py), c.index);
        expect_rgb(f.rgb(px, py), c.r, c.g, c.b);
      }
  }
}

TEST(Output, RgbFrameStartsWithTheBottomRow) {
  OutputFixture f(16, 32, CHROMA420, 5);
  f.fill(128, 128, 128);
  // Top-right pixel white, bottom-left pixel black.
  f.y[15] = 255;
  f.u[7] = f.v[7] = 255;
  f.y[31 * 16] = 0;
  f.u[15 * 8] = f.v[15 * 8] = 0;
  dither(&f.planes, f.st);
  const unsigned char *first = f.st->RGB_dither;
  const unsigned char *last = f.st->RGB_dither + 3 * 16 * 32 - 3;
  expect_rgb(first, 0, 67, 0);
  expect_rgb(last, 255, 194, 255);
}

// 4:2:0 uses one chroma row for two picture rows, 4:2:2 one per row and
// 4:4:4 one chroma sample per pixel.
TEST(Output, ChromaSamplingFollowsTheFormat) {
  for (int cf : {CHROMA420, CHROMA422, CHROMA444}) {
    OutputFixture f(16, 16, cf, 5);
    f.fill(128, 0, 0);
    // Mark chroma row 1, column 1 with full Cb.
    f.u[1 * f.st->chroma_width + 1] = 255;
    dither(&f.planes, f.st);
    for (int py = 0; py < 16; py++)
      for (int px = 0; px < 16; px++) {
        const int cx = cf == CHROMA444 ? px : px / 2;
        const int cy = cf == CHROMA420 ? py / 2 : py;
        const bool marked = cx == 1 && cy == 1;
        // Bits 2 and 3 of the index carry the Cb level: 3 for 255, 0 for 0.
        EXPECT_EQ((f.index(px, py) >> 2) & 3, marked ? 3 : 0)
            << "format " << cf << " at " << px << "," << py;
      }
  }
}

// A frame of an interlaced sequence is converted whole, once, both fields
// woven; its 4:2:0 chroma rows alternate between the fields like the picture
// rows, so chroma row 1 (bottom field) serves picture rows 1 and 3. Other
// formats have a chroma row per picture row either way.
TEST(Output, InterlacedFrameIsConvertedWithChromaOfItsField) {
  struct {
    int chroma_format, progressive_frame;
  } cases[] = {{CHROMA420, 0}, {CHROMA420, 1}, {CHROMA422, 0}};
  for (const auto &c : cases) {
    OutputFixture f(16, 16, c.chroma_format, 5, 0);
    f.st->progressive_frame = c.progressive_frame;
    f.fill(128, 0, 0);
    f.u[1 * f.st->chroma_width + 1] = 255;
    testing::internal::CaptureStderr();
    storeframe(&f.planes, 0, f.st);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (int py = 0; py < 16; py++)
      for (int px = 0; px < 16; px++) {
        const bool marked =
            px / 2 == 1 && (c.chroma_format == CHROMA420 ? (py == 1 || py == 3) : py == 1);
        EXPECT_EQ((f.index(px, py) >> 2) & 3, marked ? 3 : 0)
            << "format " << c.chroma_format << " at " << px << "," << py;
        // Luma 128 everywhere: the checkerboard of the dither, in the RGB frame too.
        EXPECT_EQ(f.index(px, py) >> 4, kDither[py & 3][px & 3] < 8 ? 7 : 8);
        unsigned char rgb[3];
        palette_colour(f.index(px, py), rgb, f.st);
        ASSERT_EQ(0, std::memcmp(f.rgb(px, py), rgb, 3)) << px << "," << py;
      }
  }
}

// Colour rows: 0 (no colour description) differs from 5, which MPEG-1 uses;
// reserved values above 7 are reported and converted like 2 (unspecified).
TEST(Output, MatrixCoefficientsSelectTheConversionRow) {
  auto colour = [](int matrix, std::string *messages) {
    testing::internal::CaptureStderr();
    OutputFixture f(16, 16, CHROMA420, matrix);
    *messages = testing::internal::GetCapturedStderr();
    f.fill(160, 60, 200);
    dither(&f.planes, f.st);
    return std::vector<unsigned char>(f.rgb(0, 0), f.rgb(0, 0) + 3);
  };
  std::string m;
  const std::vector<unsigned char> row5 = colour(5, &m);
  EXPECT_EQ(m, "");
  EXPECT_NE(colour(0, &m), row5);
  EXPECT_EQ(colour(2, &m), row5);
  EXPECT_NE(colour(7, &m), row5);
  for (int reserved : {8, 255}) {
    EXPECT_EQ(colour(reserved, &m), row5);
    EXPECT_EQ(m, "reserved matrix_coefficients " + std::to_string(reserved) +
                     ", converted as unspecified\n");
  }
}

// The fast conversion must give exactly what the per-pixel one gives, with
// 256-bit vectors (where the processor has them) and with SSE2 alone: every
// colour matrix, each chroma format, progressive and interlaced sequences,
// and widths that end in a whole 32-pixel step, a half step (16 or 48) or
// are narrower than one step. Random planes reach every palette index.
TEST(Output, FastConversionMatchesReference) {
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{16, 16}, {48, 32}, {64, 16}, {80, 48}};
  std::mt19937 rng(1234);
  const int wide = _mpeg2_wide_vectors;
  for (int matrix = 0; matrix < 8; matrix++) {
    std::vector<bool> seen(256, false);
    for (int cf : {CHROMA420, CHROMA422, CHROMA444})
      for (int progressive : {1, 0})
        for (const Size &sz : sizes) {
          OutputFixture f(sz.w, sz.h, cf, matrix, progressive);
          for (auto *plane : {&f.y, &f.u, &f.v})
            for (auto &s : *plane)
              s = (unsigned char)rng();
          ditherframe_ref(&f.planes, f.st);
          const size_t n = (size_t)sz.w * sz.h;
          std::vector<unsigned char> idx(f.st->dithered_image, f.st->dithered_image + n);
          std::vector<unsigned char> rgb(f.st->RGB_dither, f.st->RGB_dither + 3 * n);
          for (unsigned char i : idx)
            seen[i] = true;
          for (int w = wide; w >= 0; w--) {
            _mpeg2_wide_vectors = w;
            std::fill(f.st->dithered_image, f.st->dithered_image + n, 0);
            std::fill(f.st->RGB_dither, f.st->RGB_dither + 3 * n, 0);
            ditherframe(&f.planes, f.st);
            const std::string what = "matrix " + std::to_string(matrix) + " format " +
                                     std::to_string(cf) + " progressive " +
                                     std::to_string(progressive) + " " + std::to_string(sz.w) +
                                     "x" + std::to_string(sz.h) + (w ? " AVX2" : " SSE2");
            EXPECT_EQ(0, std::memcmp(idx.data(), f.st->dithered_image, n)) << what;
            EXPECT_EQ(0, std::memcmp(rgb.data(), f.st->RGB_dither, 3 * n)) << what;
          }
          _mpeg2_wide_vectors = wide;
        }
    for (int i = 16; i < 240; i++)
      ASSERT_TRUE(seen[i]) << "matrix " << matrix << ": index " << i << " never produced";
  }
}

// Every RGB frame a stream hands out, from its open to its end.
std::vector<std::vector<unsigned char>> frames_alone(const std::string &path) {
  std::vector<std::vector<unsigned char>> frames;
  MPEGImageInfo info;
  if (!OpenMPEG(path.c_str(), &info))
    return frames;
  unsigned char *pixels;
  while (GetMPEGFrame(&info, &pixels) > 0)
    frames.emplace_back(pixels, pixels + info.Size);
  CloseMPEG(&info);
  return frames;
}

// Two streams open at once, converted with different colour matrices, each
// keep their own colours: their frames taken in turn, and again after each is
// rewound (the other one last), are the frames of each stream decoded alone.
TEST(Output, OpenStreamsKeepTheirOwnColours) {
  const std::string paths[2] = {MPEG2_STREAMS_DIR "/mpeg2_176x144_matrices.m2v",
                                MPEG2_STREAMS_DIR "/mpeg1_352x240.m1v"};
  std::vector<std::vector<unsigned char>> alone[2];
  MPEGImageInfo info[2];
  for (int i = 0; i < 2; i++) {
    alone[i] = frames_alone(paths[i]);
    ASSERT_FALSE(alone[i].empty()) << paths[i];
    ASSERT_EQ(OpenMPEG(paths[i].c_str(), &info[i]), 1);
  }
  ASSERT_EQ(info[0].Decoder->matrix_coefficients, 1);
  ASSERT_EQ(info[1].Decoder->matrix_coefficients, 5);
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1) {
      ASSERT_EQ(RewindMPEG(&info[1]), 1);
      ASSERT_EQ(RewindMPEG(&info[0]), 1);
    }
    for (size_t k = 0; k < std::max(alone[0].size(), alone[1].size()); k++)
      for (int i = 0; i < 2; i++) {
        if (k >= alone[i].size())
          continue;
        unsigned char *pixels;
        ASSERT_EQ(GetMPEGFrame(&info[i], &pixels), (int)k + 1);
        EXPECT_TRUE(std::equal(pixels, pixels + info[i].Size, alone[i][k].begin()))
            << "pass " << pass << " stream " << i << " frame " << k + 1;
      }
  }
  CloseMPEG(&info[0]);
  CloseMPEG(&info[1]);
}

}  // namespace
