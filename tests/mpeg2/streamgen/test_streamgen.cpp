// Decodes the test-stream writer's sequences (field pictures, 16x8 and dual
// prime, skipped macroblocks, concealment vectors, 4:2:2 and 4:4:4) with
// ffmpeg and with our decoder (mpeg_dump), and compares both with each other
// and with the intra samples the writer knows exactly.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "streamgen.h"

namespace {

// Our decode must match ffmpeg's to within inverse-DCT rounding: every
// plane of every frame at least this PSNR (identical planes count as
// infinite). The writer's blocks are flat or carry one +-1 coefficient, so in
// practice the planes are identical.
constexpr double kMinPsnr = 45.0;

const char *const kDump = QOS_BIN_DIR "/mpeg_dump";

bool have_ffmpeg() {
  return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string &path) {
  std::vector<uint8_t> b = read_file(path);
  return std::string(b.begin(), b.end());
}

struct Layout {
  int w, h, cw, ch;
  size_t frame() const {
    return (size_t)w * h + 2 * (size_t)cw * ch;
  }
};

Layout layout(const streamgen::SequencePlan &s) {
  int sx = s.chroma_format == 3 ? 0 : 1, sy = s.chroma_format == 1 ? 1 : 0;
  return Layout{s.width, s.height, s.width >> sx, s.height >> sy};
}

const char *pix_fmt(int chroma_format) {
  return chroma_format == 1 ? "yuv420p" : (chroma_format == 2 ? "yuv422p" : "yuv444p");
}

double psnr(const uint8_t *a, const uint8_t *b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; i++)
    se += (double)(a[i] - b[i]) * (a[i] - b[i]);
  if (se == 0)
    return INFINITY;
  return 10.0 * std::log10(255.0 * 255.0 * n / se);
}

// Writes one named sequence to a file in a temporary directory.
class StreamFixture : public ::testing::Test {
 protected:
  void open(const std::string &name) {
    char tmpl[] = "/tmp/streamgen_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    plan_ = streamgen::named_sequence(name);
    ASSERT_FALSE(plan_.pictures.empty());
    stream_ = streamgen::write_sequence(plan_);
    path_ = dir_ + "/" + name + ".m2v";
    std::FILE *f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(stream_.bytes.data(), 1, stream_.bytes.size(), f), stream_.bytes.size());
    std::fclose(f);
  }
  void TearDown() override {
    if (dir_.empty())
      return;
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // ffmpeg's decode of the stream, as raw planes; false when it reported
  // anything at all.
  bool ffmpeg_decode(std::vector<uint8_t> *yuv, std::string *log) {
    std::string out = dir_ + "/ff.yuv", err = dir_ + "/ff.log";
    std::string cmd = "ffmpeg -nostdin -y -v warning -threads 1 -i '" + path_ +
                      "' -fps_mode passthrough -f rawvideo -pix_fmt " +
                      pix_fmt(plan_.chroma_format) + " '" + out + "' 2>'" + err + "'";
    int rc = std::system(cmd.c_str());
    *log = read_text(err);
    *yuv = read_file(out);
    return rc == 0 && log->empty();
  }

  // Our decode through mpeg_dump, run in the stream's directory.
  bool dump_decode(std::vector<uint8_t> *yuv, std::string *log) {
    std::string out = dir_ + "/ours.yuv", err = dir_ + "/ours.log";
    std::string cmd = "cd '" + dir_ + "' && '" + kDump + "' --yuv '" + out + "' '" + path_ +
                      "' >'" + err + "' 2>&1";
    int rc = std::system(cmd.c_str());
    *log = read_text(err);
    *yuv = read_file(out);
    return rc == 0;
  }

  // Every sample the writer knows (from intra macroblocks) has its value.
  void expect_intended(const std::vector<uint8_t> &yuv, const char *who) {
    Layout l = layout(plan_);
    ASSERT_EQ(yuv.size(), stream_.frames.size() * l.frame()) << who << ": frame count";
    size_t known = 0;
    for (size_t f = 0; f < stream_.frames.size(); f++) {
      const streamgen::Frame &fr = stream_.frames[f];
      int bad = 0;
      for (size_t i = 0; i < fr.yuv.size(); i++) {
        if (!fr.known[i])
          continue;
        known++;
        uint8_t got = yuv[f * l.frame() + i];
        if (got != fr.yuv[i] && bad++ < 3)
          ADD_FAILURE() << who << ": frame " << f << " sample " << i << " is " << (int)got
                        << ", the writer wrote " << (int)fr.yuv[i];
      }
    }
    EXPECT_GT(known, 0u);
  }

  std::string dir_, path_;
  streamgen::SequencePlan plan_;
  streamgen::Stream stream_;
};

class StreamgenTest : public StreamFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    open(GetParam());
  }
};

// The writer makes every kind of macroblock it is asked for.
TEST_P(StreamgenTest, WritesEveryPlannedKind) {
  const int *n = stream_.counts;
  EXPECT_GT(n[streamgen::K_INTRA], 0);
  EXPECT_GT(n[streamgen::K_SKIP], 0);
  if (GetParam().rfind("fields", 0) == 0) {
    EXPECT_GT(n[streamgen::K_FIELD], 0);
    EXPECT_GT(n[streamgen::K_16X8], 0);
    EXPECT_GT(n[streamgen::K_DMV], 0);
  }
  if (GetParam().rfind("frames", 0) == 0) {
    EXPECT_GT(n[streamgen::K_FRAME], 0);
    EXPECT_GT(n[streamgen::K_FIELD], 0);
    EXPECT_GT(n[streamgen::K_DMV], 0);
    EXPECT_GT(n[streamgen::K_INTRA_FDCT], 0);
  }
}

// ffmpeg decodes the writer's streams without a complaint and finds the
// intra samples where the writer put them: the writer is sound.
TEST_P(StreamgenTest, FfmpegDecodesWhatTheWriterIntended) {
  if (!have_ffmpeg())
    GTEST_SKIP() << "ffmpeg not installed";
  std::vector<uint8_t> ff;
  std::string log;
  ASSERT_TRUE(ffmpeg_decode(&ff, &log)) << log;
  expect_intended(ff, "ffmpeg");
}

// Our decoder gives the same frames, in the same order, as ffmpeg.
TEST_P(StreamgenTest, DecoderMatchesFfmpeg) {
  if (!have_ffmpeg())
    GTEST_SKIP() << "ffmpeg not installed";
  if (!exists(kDump))
    GTEST_SKIP() << "mpeg_dump not built";
  std::vector<uint8_t> ff, ours;
  std::string fflog, log;
  ASSERT_TRUE(ffmpeg_decode(&ff, &fflog)) << fflog;
  ASSERT_TRUE(dump_decode(&ours, &log)) << log;
  expect_intended(ours, "mpeg_dump");

  Layout l = layout(plan_);
  ASSERT_EQ(ours.size(), ff.size()) << log;
  size_t plane_size[3] = {(size_t)l.w * l.h, (size_t)l.cw * l.ch, (size_t)l.cw * l.ch};
  for (size_t f = 0; f * l.frame() < ff.size(); f++) {
    size_t off = f * l.frame();
    for (int cc = 0; cc < 3; cc++) {
      double p = psnr(&ours[off], &ff[off], plane_size[cc]);
      EXPECT_GE(p, kMinPsnr) << "frame " << f << " plane " << cc;
      off += plane_size[cc];
    }
  }
}

// A damaged stream whose vectors reach outside the reference frames (up to
// 16 samples beyond every edge, in frame and field pictures): the decoder
// reads no sample outside its frame stores (the sanitizer build checks),
// complains about nothing, keeps every frame and decodes the intra
// macroblocks as written. Such areas are predicted from the nearest edge
// samples (checked exactly in test_recon); ffmpeg treats them otherwise.
class StreamgenOutside : public StreamFixture {};

TEST_F(StreamgenOutside, VectorsOutsideTheReferenceAreClamped) {
  if (!exists(kDump))
    GTEST_SKIP() << "mpeg_dump not built";
  open("outside");
  std::vector<uint8_t> ours;
  std::string log;
  ASSERT_TRUE(dump_decode(&ours, &log)) << log;
  EXPECT_EQ(log.find("rror"), std::string::npos) << log;
  expect_intended(ours, "mpeg_dump");
}

// Spatially scalable I pictures made of the lower layer alone: the frames
// are the lower-layer files as read (no resampling), even lines from the
// first field's file and odd lines from the second's, which are one file.
// Without the files, or without the sequence scalable extension, the
// pictures still decode, with a message.
class StreamgenSpatial : public StreamFixture {
 protected:
  std::vector<uint8_t> field_file(int w, int lines, int seed) {
    std::vector<uint8_t> v((size_t)w * lines);
    for (size_t i = 0; i < v.size(); i++)
      v[i] = (uint8_t)((i % w) * 3 + (i / w) * 7 + seed);
    return v;
  }
  void write(const std::string &name, const std::vector<uint8_t> &bytes) {
    std::FILE *f = std::fopen((dir_ + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
};

TEST_F(StreamgenSpatial, PicturesAreTheLowerLayer) {
  if (!exists(kDump))
    GTEST_SKIP() << "mpeg_dump not built";
  open("spatial");
  const int w = plan_.width, h = plan_.height;
  std::vector<uint8_t> y = field_file(w, h / 2, 1), u = field_file(w / 2, h / 4, 60),
                       v = field_file(w / 2, h / 4, 120);
  write(".Y", y);
  write(".U", u);
  write(".V", v);
  std::vector<uint8_t> ours;
  std::string log;
  ASSERT_TRUE(dump_decode(&ours, &log)) << log;
  std::vector<uint8_t> want;
  for (int j = 0; j < h; j++)
    want.insert(want.end(), y.begin() + (j / 2) * w, y.begin() + (j / 2 + 1) * w);
  for (const auto *c : {&u, &v})
    for (int j = 0; j < h / 2; j++)
      want.insert(want.end(), c->begin() + (j / 2) * (w / 2), c->begin() + (j / 2 + 1) * (w / 2));
  ASSERT_EQ(ours.size(), 2 * want.size()) << log;
  EXPECT_TRUE(std::equal(want.begin(), want.end(), ours.begin()));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), ours.begin() + want.size()));
}

TEST_F(StreamgenSpatial, MissingFilesOrExtensionStillDecode) {
  if (!exists(kDump))
    GTEST_SKIP() << "mpeg_dump not built";
  struct {
    const char *name, *message;
  } cases[] = {{"spatial", "cannot open lower layer file .Y"},
               {"spatial_no_extension", "spatial"}};
  for (auto c : cases) {
    open(c.name);
    std::vector<uint8_t> ours;
    std::string log;
    ASSERT_TRUE(dump_decode(&ours, &log)) << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(ours.size(), 2u * layout(plan_).frame()) << log;
    TearDown();
    dir_.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, StreamgenTest,
                         ::testing::ValuesIn(streamgen::sequence_names()),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

}  // namespace
