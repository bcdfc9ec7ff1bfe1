// Tests of the spatial-scalability lower-layer prediction: resampling and
// deinterlacing values, placement by the offsets, the lower-layer files read
// from the working directory (short and missing files), and pictures whose
// sequence has no spatial scalability.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder.h"
#include "getpic.h"
#include "spatscal.h"
#include "store.h"

namespace {

// Runs each test in a fresh temporary working directory, where the decoder
// looks for the lower-layer files ".Y", ".U" and ".V".
class SpatscalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/spatscal_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    for (const char *n : {".Y", ".U", ".V"})
      unlink(n);
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    rmdir(dir_.c_str());
    for (auto *p : owned_)
      std::free(p);
    delete st_;
  }

  static void write_file(const char *name, const std::vector<unsigned char> &bytes) {
    std::FILE *f = std::fopen(name, "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
  }

  template <class T>
  T *alloc(size_t n) {
    T *p = static_cast<T *>(std::calloc(n ? n : 1, sizeof(T)));
    owned_.push_back(p);
    return p;
  }

  // A 4:2:0 enhancement frame of coded size cw x ch (picture size w x h) over
  // a lower layer of lw x lh resampled by m/n in both directions; buffers
  // sized as the decoder initialisation sizes them. new_frame is filled with
  // 7 so that untouched samples show.
  DecoderState *make_state(int cw, int ch, int w, int h, int lw, int lh, int m, int n) {
    st_ = new DecoderState();
    DecoderState *s = st_;
    s->base_layer = alloc<LayerInput>(1);
    s->base_layer->scalable_mode = SC_SPAT;
    s->layer = s->base_layer;
    s->coded_width = cw;
    s->coded_height = ch;
    s->horizontal_size = w;
    s->vertical_size = h;
    s->chroma_format = CHROMA420;
    s->chroma_width = cw / 2;
    s->chroma_height = ch / 2;
    s->picture_structure = FRAME_PICTURE;
    s->lower_layer_prediction_horizontal_size = lw;
    s->lower_layer_prediction_vertical_size = lh;
    s->horizontal_subsampling_factor_m = m;
    s->horizontal_subsampling_factor_n = n;
    s->vertical_subsampling_factor_m = m;
    s->vertical_subsampling_factor_n = n;
    for (int cc = 0; cc < 3; cc++) {
      size_t p = cc ? (size_t)cw / 2 * ch / 2 : (size_t)cw * ch;
      s->frame_store[cc] = alloc<unsigned char>(3 * p);
      for (size_t i = 0; i < 3 * p; i++)
        s->frame_store[cc][i] = 7;
      s->new_frame[cc] = s->frame_store[cc];
      size_t lp = cc ? (size_t)lw * lh / 4 : (size_t)lw * lh;
      s->llframe0[cc] = alloc<unsigned char>(lp);
      s->llframe1[cc] = alloc<unsigned char>(lp);
    }
    s->lltmp = alloc<int16_t>((size_t)lw * (lh * n / m));
    return s;
  }

  int luma(int x, int y) const {
    return st_->frame_store[0][(size_t)y * st_->coded_width + x];
  }
  int chroma(int cc, int x, int y) const {
    return st_->frame_store[cc][(size_t)y * st_->chroma_width + x];
  }

  std::string dir_, old_cwd_;
  std::vector<void *> owned_;
  DecoderState *st_ = nullptr;
};

// Upsampling by two: phases 0 and 8/16, the last column repeating its
// neighbour.
TEST(Spatscal, HorizontalUpsamplingByTwo) {
  short tmp[2] = {16 * 0, 16 * 255};
  unsigned char out[4] = {};
  subh(tmp, out, 0, 4, 2, 4, 1, 1, 2);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 128);
  EXPECT_EQ(out[2], 255);
  EXPECT_EQ(out[3], 255);
}

TEST(Spatscal, DeinterlaceFieldAndFrameApertures) {
  // field aperture: a missing line between 10 and 21 becomes 16
  unsigned char f[3] = {10, 0, 21}, o[3] = {};
  deinterlace(f, o, 1, 1, 3, 1);
  EXPECT_EQ(f[1], 16);
  // frame aperture: neighbours 10 and 21, other field 30, 40, 30 at lines
  // j - 2, j, j + 2: (8 * 31 + 80 - 60 + 8) >> 4 = 17
  unsigned char g[5] = {0, 10, 0, 21, 0}, p[5] = {30, 0, 40, 0, 30};
  deinterlace(g, p, 2, 1, 5, 0);
  EXPECT_EQ(g[2], 17);
  // results beyond 0..255 are clipped
  unsigned char lo[5] = {0, 0, 0, 0, 0}, lo_o[5] = {255, 0, 0, 0, 255};
  deinterlace(lo, lo_o, 2, 1, 5, 0);
  EXPECT_EQ(lo[2], 0);
  unsigned char hi[5] = {0, 255, 0, 255, 0}, hi_o[5] = {0, 0, 255, 0, 0};
  deinterlace(hi, hi_o, 2, 1, 5, 0);
  EXPECT_EQ(hi[2], 255);
}

// m = n and zero offsets: the prediction is the lower layer as read, even
// lines from the first field's file, odd lines from the second's (the same
// file while the name template is empty).
TEST_F(SpatscalTest, NoResamplingCopiesTheFieldsInPlace) {
  DecoderState *s = make_state(32, 32, 32, 32, 16, 16, 1, 1);
  std::vector<unsigned char> y(16 * 8), u(8 * 4), v(8 * 4);
  for (size_t i = 0; i < y.size(); i++)
    y[i] = (unsigned char)(i * 3 + 1);
  for (size_t i = 0; i < u.size(); i++) {
    u[i] = (unsigned char)(100 + i);
    v[i] = (unsigned char)(200 - i);
  }
  write_file(".Y", y);
  write_file(".U", u);
  write_file(".V", v);
  getspatref(s);
  for (int j = 0; j < 32; j++)
    for (int i = 0; i < 32; i++)
      ASSERT_EQ(luma(i, j), (i < 16 && j < 16) ? y[(j / 2) * 16 + i] : 7) << i << "," << j;
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++) {
      ASSERT_EQ(chroma(1, i, j), (i < 8 && j < 8) ? u[(j / 2) * 8 + i] : 7) << i << "," << j;
      ASSERT_EQ(chroma(2, i, j), (i < 8 && j < 8) ? v[(j / 2) * 8 + i] : 7) << i << "," << j;
    }
}

// Placement: a negative vertical offset skips upsampled lines, a positive one
// leaves the top lines as they were; horizontal offsets likewise.
TEST_F(SpatscalTest, OffsetsPlaceTheUpsampledPicture) {
  std::vector<unsigned char> y(16 * 8);
  for (size_t i = 0; i < y.size(); i++)
    y[i] = (unsigned char)(i / 16 * 20 + i % 16);  // line k: 20k + column
  struct {
    int xo, yo;
  } cases[] = {{0, -4}, {0, 4}, {-6, 0}, {6, 2}};
  write_file(".Y", y);
  write_file(".U", std::vector<unsigned char>(32, 50));
  write_file(".V", std::vector<unsigned char>(32, 60));
  for (auto c : cases) {
    delete st_;
    DecoderState *s = make_state(32, 32, 32, 32, 16, 16, 1, 1);
    s->lower_layer_horizontal_offset = c.xo;
    s->lower_layer_vertical_offset = c.yo;
    getspatref(s);
    for (int j = 0; j < 32; j++)
      for (int i = 0; i < 32; i++) {
        int sx = i - c.xo, sy = j - c.yo;  // position in the upsampled picture
        int want = (sx >= 0 && sx < 16 && sy >= 0 && sy < 16) ? 20 * (sy / 2) + sx : 7;
        ASSERT_EQ(luma(i, j), want) << "offset " << c.xo << "," << c.yo << " at " << i << "," << j;
      }
    // chrominance moves by half the offsets
    int cy = c.yo / 2, cx = c.xo / 2;
    for (int j = 0; j < 16; j++)
      for (int i = 0; i < 16; i++) {
        int sx = i - cx, sy = j - cy;
        ASSERT_EQ(chroma(1, i, j), (sx >= 0 && sx < 8 && sy >= 0 && sy < 8) ? 50 : 7);
      }
  }
}

// Upsampling by two in both directions of a field picture (field aperture
// for luminance too), with rows of the prediction coded_width apart for a
// picture size that is not a multiple of 16.
TEST_F(SpatscalTest, UpsamplingByTwoAndRowStride) {
  DecoderState *s = make_state(48, 32, 40, 32, 8, 16, 1, 2);
  s->picture_structure = TOP_FIELD;
  std::vector<unsigned char> y(8 * 8);
  for (int k = 0; k < 8; k++)
    for (int i = 0; i < 8; i++)
      y[k * 8 + i] = (unsigned char)(i % 2 ? 200 : 40);  // columns alternate
  write_file(".Y", y);
  write_file(".U", std::vector<unsigned char>(4 * 4, 90));
  write_file(".V", std::vector<unsigned char>(4 * 4, 90));
  getspatref(s);
  // every line the same: 40, 120, 200, 120, 40, ... up to column 15, the
  // last upsampled column repeating 200; then nothing beyond 16 columns
  for (int j = 0; j < 32; j++) {
    for (int i = 0; i < 48; i++) {
      int want;
      if (i >= 16)
        want = 7;
      else if (i % 2 == 0)
        want = (i / 2) % 2 ? 200 : 40;
      else
        want = i == 15 ? 200 : 120;
      ASSERT_EQ(luma(i, j), want) << i << "," << j;
    }
  }
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 24; i++)
      ASSERT_EQ(chroma(1, i, j), i < 8 ? 90 : 7) << i << "," << j;
}

// A lower-layer file one line short: the samples past its end read as 255.
TEST_F(SpatscalTest, ShortFileReadsAs255) {
  DecoderState *s = make_state(32, 32, 32, 32, 16, 16, 1, 1);
  write_file(".Y", std::vector<unsigned char>(16 * 7, 30));
  write_file(".U", std::vector<unsigned char>(32, 50));
  write_file(".V", std::vector<unsigned char>(32, 60));
  getspatref(s);
  EXPECT_EQ(luma(3, 13), 30);
  EXPECT_EQ(luma(3, 14), 255);  // line 7 of the first field
  EXPECT_EQ(luma(3, 15), 255);  // line 7 of the second field
}

// A missing file: a clear message, that component is not predicted, the
// others are.
TEST_F(SpatscalTest, MissingFileSkipsItsComponent) {
  DecoderState *s = make_state(32, 32, 32, 32, 16, 16, 1, 1);
  write_file(".Y", std::vector<unsigned char>(16 * 8, 30));
  write_file(".V", std::vector<unsigned char>(32, 60));
  testing::internal::CaptureStderr();
  getspatref(s);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot open lower layer file .U"), std::string::npos) << err;
  EXPECT_EQ(luma(0, 0), 30);
  EXPECT_EQ(chroma(1, 0, 0), 7);
  EXPECT_EQ(chroma(2, 0, 0), 60);
}

// A spatial picture in a sequence that selected no spatial scalability (no
// lower-layer buffers, zero factors), or with zero factors: a message and no
// prediction.
TEST_F(SpatscalTest, NoSpatialSequenceExtensionPredictsNothing) {
  write_file(".Y", std::vector<unsigned char>(16 * 8, 30));
  for (int variant = 0; variant < 2; variant++) {
    DecoderState *s = make_state(32, 32, 32, 32, 16, 16, 1, 1);
    if (variant == 0) {
      s->base_layer->scalable_mode = SC_NONE;
      for (int cc = 0; cc < 3; cc++)
        s->llframe0[cc] = s->llframe1[cc] = nullptr;
      s->lltmp = nullptr;
      s->horizontal_subsampling_factor_m = s->vertical_subsampling_factor_m = 0;
      s->horizontal_subsampling_factor_n = s->vertical_subsampling_factor_n = 0;
    } else {
      s->vertical_subsampling_factor_m = 0;
    }
    testing::internal::CaptureStderr();
    getspatref(s);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(err.find("cannot open"), std::string::npos);
    for (int j = 0; j < 32; j++)
      for (int i = 0; i < 32; i++)
        ASSERT_EQ(luma(i, j), 7);
    delete st_;
    st_ = nullptr;
  }
}

// A lower layer that grew after its buffers were made (a later sequence
// scalable extension): a message and no prediction, nothing written outside
// the buffers.
TEST_F(SpatscalTest, LowerLayerGrownSinceOpenPredictsNothing) {
  write_file(".Y", std::vector<unsigned char>(64 * 32, 30));
  write_file(".U", std::vector<unsigned char>(32 * 16, 50));
  write_file(".V", std::vector<unsigned char>(32 * 16, 60));
  for (int variant = 0; variant < 3; variant++) {
    delete st_;
    DecoderState *s = make_state(32, 32, 32, 32, 16, 16, 1, 1);
    if (variant == 0)
      s->lower_layer_prediction_horizontal_size = 64;
    else if (variant == 1)
      s->lower_layer_prediction_vertical_size = 64;
    else
      s->vertical_subsampling_factor_n = 8;  // more resampled lines than lltmp holds
    testing::internal::CaptureStderr();
    getspatref(s);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("lower layer larger"), std::string::npos) << err;
    EXPECT_EQ(luma(0, 0), 7);
  }
}

// The lower layer is bounded like the picture: a lower layer beyond the
// picture size limit, or one whose vertical resampling would make more than
// two pictures' height of rows, gets no buffers (and so no prediction)
// instead of an allocation the size of the headers' wish.
TEST(SpatscalLimits, LowerLayerBeyondTheLimitGetsNoBuffers) {
  struct {
    int lw, lh, m, n;
    bool allocated;
  } cases[] = {
      {960, 576, 1, 2, true},
      {1920, 1152, 1, 1, true},
      {16383, 16383, 1, 1, false},
      {1921, 64, 1, 1, false},
      {64, 1153, 1, 1, false},
      {64, 1152, 1, 31, false},
  };
  for (const auto &c : cases) {
    DecoderState *s = (DecoderState *)_mpeg2_MALLOC(sizeof(DecoderState));
    s->base_layer = (LayerInput *)_mpeg2_MALLOC(sizeof(LayerInput));
    s->enhancement_layer = (LayerInput *)_mpeg2_MALLOC(sizeof(LayerInput));
    s->layer = s->base_layer;
    s->base_layer->mpeg2 = 1;
    s->base_layer->scalable_mode = SC_SPAT;
    s->progressive_sequence = 1;
    s->chroma_format = CHROMA420;
    s->horizontal_size = s->vertical_size = 64;
    s->lower_layer_prediction_horizontal_size = c.lw;
    s->lower_layer_prediction_vertical_size = c.lh;
    s->horizontal_subsampling_factor_m = s->vertical_subsampling_factor_m = c.m;
    s->horizontal_subsampling_factor_n = s->vertical_subsampling_factor_n = c.n;
    testing::internal::CaptureStderr();
    initdecoder(s);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s->lltmp != nullptr, c.allocated) << c.lw << "x" << c.lh << " n " << c.n;
    EXPECT_EQ(s->llframe0[0] != nullptr, c.allocated) << c.lw << "x" << c.lh;
    EXPECT_EQ(err.find("lower layer too large") != std::string::npos, !c.allocated) << err;
    for (int cc = 0; cc < 3; cc++) {
      _mpeg2_FREE(s->frame_store[cc]);
      _mpeg2_FREE(s->llframe0[cc]);
      _mpeg2_FREE(s->llframe1[cc]);
    }
    _mpeg2_FREE(s->lltmp);
    _mpeg2_FREE(s->dithered_image);
    _mpeg2_FREE(s->dithered_image2);
    _mpeg2_FREE(s->RGB_dither);
    _mpeg2_FREE(s->base_layer);
    _mpeg2_FREE(s->enhancement_layer);
    _mpeg2_FREE(s);
  }
}

// spatpred writes luminance rows coded_width apart and chrominance rows
// chroma_width apart, whichever plane it is given.
TEST_F(SpatscalTest, SpatpredTakesTheStrideOfItsPlane) {
  DecoderState *s = make_state(48, 32, 40, 32, 8, 8, 1, 1);
  for (int cc = 0; cc < 2; cc++) {
    unsigned char a[64], b[64];
    for (int i = 0; i < 64; i++)
      a[i] = b[i] = (unsigned char)(100 + i);
    short tmp[64];
    spatpred(1, 1, a, b, tmp, s->frame_store[cc], 0, 0, 8, 8, 8, 8, 1, 1, 1, 1, 1, s);
    int stride = cc ? s->chroma_width : s->coded_width;
    for (int j = 0; j < 8; j++) {
      EXPECT_EQ(s->frame_store[cc][(size_t)j * stride], 100 + 8 * j) << cc << " " << j;
      EXPECT_EQ(s->frame_store[cc][(size_t)j * stride + 8], 7) << cc << " " << j;
    }
  }
}

// A first field that is a bottom field: new_frame starts one line down, the
// frame-sized prediction is still placed from the frame's first line and
// stays inside the planes when the picture fills them.
TEST_F(SpatscalTest, BottomFirstFieldPlacesThePredictionInTheFrame) {
  DecoderState *s = make_state(32, 32, 32, 32, 32, 32, 1, 1);
  s->picture_structure = BOTTOM_FIELD;
  for (int cc = 0; cc < 3; cc++)
    s->new_frame[cc] += cc ? s->chroma_width : s->coded_width;
  std::vector<unsigned char> y(32 * 16);
  for (size_t i = 0; i < y.size(); i++)
    y[i] = (unsigned char)(i / 32 + 1);  // field line k holds k + 1
  write_file(".Y", y);
  write_file(".U", std::vector<unsigned char>(16 * 8, 50));
  write_file(".V", std::vector<unsigned char>(16 * 8, 60));
  getspatref(s);
  for (int j = 0; j < 32; j++)
    ASSERT_EQ(luma(5, j), j / 2 + 1) << j;
  EXPECT_EQ(chroma(1, 3, 0), 50);
  EXPECT_EQ(chroma(2, 3, 15), 60);
}

}  // namespace
