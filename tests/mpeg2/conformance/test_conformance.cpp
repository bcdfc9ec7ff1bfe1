// Conformance of whole streams: mpeg_dump's planes against ffmpeg's own decode
// of the same stream (frame count, display order, and every plane of every
// frame within 45 dB PSNR, which leaves room for inverse-DCT rounding only);
// and the fast paths of the decoder against its straightforward code, bit for
// bit, over the same streams.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "decoder.h"
#include "mpeg2.h"
#include "store.h"
#include "../frame_planes.h"

namespace {

// Least PSNR of any plane of any frame against ffmpeg's decode.
constexpr double kMinPsnr = 45.0;

struct StreamCase {
  const char *file;
  const char *pix_fmt;  // ffmpeg's name of the plane layout
  int width, height;    // horizontal_size, vertical_size
  int frames;
};

const StreamCase kStreams[] = {
    {"mpeg1.m1v", "yuv420p", 128, 96, 12},
    {"progressive420.m2v", "yuv420p", 128, 96, 12},
    {"progressive422.m2v", "yuv422p", 128, 96, 12},
    {"alternate_scan.m2v", "yuv420p", 128, 96, 12},
    {"nonlinear_quant.m2v", "yuv420p", 128, 96, 12},
    {"intra_vlc.m2v", "yuv420p", 128, 96, 12},
    {"interlaced.m2v", "yuv420p", 128, 96, 12},
    {"bframes.m2v", "yuv420p", 128, 96, 12},
    {"odd_size.m2v", "yuv420p", 100, 76, 12},
    // Starts inside an open group: its two leading B pictures are not shown.
    {"open_gop_cut.m2v", "yuv420p", 128, 96, 3},
};

std::string stream_path(const StreamCase &c) {
  return std::string(CONFORMANCE_STREAMS) + "/" + c.file;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scratch directory removed with its files at the end of the test.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    char tmpl[] = "/tmp/mpeg2_conformance_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~ScratchDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

double psnr(const unsigned char *a, const unsigned char *b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; i++) {
    const double d = (double)a[i] - b[i];
    se += d * d;
  }
  if (se == 0)
    return INFINITY;
  return 10.0 * std::log10(255.0 * 255.0 * n / se);
}

class Conformance : public testing::TestWithParam<StreamCase> {};

TEST_P(Conformance, MatchesFfmpegDecode) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the ffmpeg command-line tool is not installed";
  const StreamCase &c = GetParam();
  ScratchDir dir;
  const std::string ours = dir.path + "/ours.yuv", ref = dir.path + "/ref.yuv";
  const std::string log = dir.path + "/dump.log";

  const std::string dump = std::string(QOS_BIN_DIR) + "/mpeg_dump --yuv '" + ours + "' '" +
                           stream_path(c) + "' >'" + log + "' 2>/dev/null";
  ASSERT_EQ(std::system(dump.c_str()), 0) << dump;
  const std::string ff = "ffmpeg -hide_banner -loglevel error -y -i '" + stream_path(c) +
                         "' -fps_mode passthrough -f rawvideo -pix_fmt " + c.pix_fmt + " '" +
                         ref + "'";
  ASSERT_EQ(std::system(ff.c_str()), 0) << ff;

  // One line per call: results 1, 2, ... then 0 at the end.
  std::istringstream lines(read_file(log));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line.rfind("Width ", 0), 0u) << line;
  for (int k = 1; k <= c.frames + 1; k++) {
    ASSERT_TRUE(std::getline(lines, line));
    const int expect = k <= c.frames ? k : 0;
    EXPECT_EQ(line, "frame " + std::to_string(k) + " result " + std::to_string(expect));
  }

  const std::string a = read_file(ours), b = read_file(ref);
  const bool is420 = std::string(c.pix_fmt) == "yuv420p";
  const size_t luma = (size_t)c.width * c.height;
  const size_t chroma = (size_t)((c.width + 1) / 2) * (is420 ? (c.height + 1) / 2 : c.height);
  const size_t frame = luma + 2 * chroma;
  ASSERT_EQ(b.size(), frame * c.frames) << "ffmpeg's frame count";
  ASSERT_EQ(a.size(), b.size()) << "frame count";
  const size_t offsets[3] = {0, luma, luma + chroma}, sizes[3] = {luma, chroma, chroma};
  for (int f = 0; f < c.frames; f++)
    for (int p = 0; p < 3; p++) {
      const size_t at = f * frame + offsets[p];
      const double q = psnr((const unsigned char *)a.data() + at,
                            (const unsigned char *)b.data() + at, sizes[p]);
      EXPECT_GE(q, kMinPsnr) << c.file << " frame " << f << " plane " << p;
    }
}

// Mean over the frames of the PSNR of 4x4 block averages of our RGB frames
// (bottom row first) against ffmpeg's rgb24 decode (top row first); the block
// averages take out the ordered dither. The palette is coarse, so only the
// comparison between streams of the same content means anything.
double rgb_closeness(const StreamCase &c, const ScratchDir &dir) {
  const std::string ours = dir.path + "/" + c.file + ".rgb", ref = dir.path + "/" + c.file + ".ff";
  const std::string dump = std::string(QOS_BIN_DIR) + "/mpeg_dump --rgb '" + ours + "' '" +
                           stream_path(c) + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(dump.c_str()), 0) << dump;
  const std::string ff = "ffmpeg -hide_banner -loglevel error -y -i '" + stream_path(c) +
                         "' -f rawvideo -pix_fmt rgb24 '" + ref + "'";
  EXPECT_EQ(std::system(ff.c_str()), 0) << ff;
  const std::string a = read_file(ours), b = read_file(ref);
  const int w = c.width, h = c.height;
  const size_t frame = (size_t)w * h * 3;
  EXPECT_EQ(a.size(), frame * c.frames);
  EXPECT_EQ(b.size(), a.size());
  if (a.size() != frame * c.frames || b.size() != a.size())
    return 0;
  double sum = 0;
  for (int f = 0; f < c.frames; f++) {
    const unsigned char *pa = (const unsigned char *)a.data() + f * frame;
    const unsigned char *pb = (const unsigned char *)b.data() + f * frame;
    std::vector<unsigned char> ma, mb;
    for (int by = 0; by < h; by += 4)
      for (int bx = 0; bx < w; bx += 4)
        for (int k = 0; k < 3; k++) {
          int sa = 0, sb = 0;
          for (int y = by; y < by + 4; y++)
            for (int x = bx; x < bx + 4; x++) {
              sa += pa[3 * ((size_t)(h - 1 - y) * w + x) + k];
              sb += pb[3 * ((size_t)y * w + x) + k];
            }
          ma.push_back((unsigned char)((sa + 8) / 16));
          mb.push_back((unsigned char)((sb + 8) / 16));
        }
    sum += psnr(ma.data(), mb.data(), ma.size());
  }
  return sum / c.frames;
}

// An interlaced stream's RGB frames (both fields woven, chroma by field) are
// as close to ffmpeg's as those of a progressive stream of the same content.
TEST(ConformanceRgb, InterlacedPictureIsAsCloseAsProgressive) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the ffmpeg command-line tool is not installed";
  ScratchDir dir;
  const double progressive = rgb_closeness(kStreams[1], dir);
  const double interlaced = rgb_closeness(kStreams[6], dir);
  ASSERT_STREQ(kStreams[1].file, "progressive420.m2v");
  ASSERT_STREQ(kStreams[6].file, "interlaced.m2v");
  EXPECT_GT(progressive, 12.0);
  EXPECT_GE(interlaced, progressive - 0.5);
}

// mpeg_dump --null decodes without converting: the same calls, results and
// planes as a decode to RGB; an RGB file is refused, since there is none.
TEST_P(Conformance, DecodeOnlyGivesTheSamePlanes) {
  const StreamCase &c = GetParam();
  ScratchDir dir;
  std::string planes[2], logs[2];
  const char *const modes[2] = {"", "--null "};
  for (int m = 0; m < 2; m++) {
    const std::string yuv = dir.path + "/" + std::to_string(m) + ".yuv";
    const std::string log = dir.path + "/" + std::to_string(m) + ".log";
    const std::string cmd = std::string(QOS_BIN_DIR) + "/mpeg_dump " + modes[m] + "--yuv '" +
                            yuv + "' '" + stream_path(c) + "' >'" + log + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    planes[m] = read_file(yuv);
    logs[m] = read_file(log);
  }
  EXPECT_FALSE(planes[0].empty());
  EXPECT_TRUE(planes[1] == planes[0]);
  EXPECT_EQ(logs[1], logs[0]);
  const std::string refused = std::string(QOS_BIN_DIR) + "/mpeg_dump --null --rgb '" + dir.path +
                              "/x.rgb' '" + stream_path(c) + "' >/dev/null 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(refused.c_str())), 2);
}

// Everything one decode hands out: each output frame's planes and each RGB frame.
struct Capture {
  std::vector<std::vector<unsigned char>> planes, rgb;
};

void capture_planes(const FramePlanes *frame, DecoderState *st, void *user) {
  ((Capture *)user)->planes.push_back(joined_planes(frame, st));
}

Capture decode_all(const std::string &path, int reference_path) {
  Capture cap;
  _mpeg2_reference_path = reference_path;
  MPEGImageInfo info;
  if (OpenMPEG(path.c_str(), &info)) {
    _mpeg2_set_output_hook(capture_planes, &cap);
    unsigned char *pixels = nullptr;
    while (GetMPEGFrame(&info, &pixels) > 0)
      cap.rgb.emplace_back(pixels, pixels + info.Size);
    _mpeg2_set_output_hook(nullptr, nullptr);
    CloseMPEG(&info);
  }
  _mpeg2_reference_path = 0;
  return cap;
}

TEST_P(Conformance, FastPathsMatchStraightforwardCode) {
  const StreamCase &c = GetParam();
  testing::internal::CaptureStderr();
  const Capture slow = decode_all(stream_path(c), 1);
  const Capture fast = decode_all(stream_path(c), 0);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(slow.planes.size(), (size_t)c.frames);
  ASSERT_EQ(fast.planes.size(), slow.planes.size());
  ASSERT_EQ(fast.rgb.size(), slow.rgb.size());
  for (size_t i = 0; i < slow.planes.size(); i++)
    EXPECT_TRUE(fast.planes[i] == slow.planes[i]) << "planes of frame " << i;
  for (size_t i = 0; i < slow.rgb.size(); i++)
    EXPECT_TRUE(fast.rgb[i] == slow.rgb[i]) << "RGB frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Streams, Conformance, testing::ValuesIn(kStreams),
                         [](const testing::TestParamInfo<StreamCase> &info) {
                           std::string n = info.param.file;
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
