// Bit-exactness of the decoder's fast paths: every stream of a table is
// decoded twice, once with the straightforward code (_mpeg2_reference_path)
// and once with the fast paths, and every plane of every output frame, every
// RGB frame and palette index image, every frame count and every message must
// be the same. Damaged
// copies of each stream run the error paths the same way.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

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
#include "streamgen.h"

namespace {

struct Decode {
  int opened = 0;
  std::vector<int> results;                       // every GetMPEGFrame result
  std::vector<std::vector<unsigned char>> planes;  // Y, Cb, Cr of each output frame
  std::vector<std::vector<unsigned char>> rgb;     // the RGB frame after each call
  std::vector<std::vector<unsigned char>> index;   // the palette index image after each call
  std::string out, err;                            // messages
};

void keep_planes(const FramePlanes *frame, DecoderState *st, void *user) {
  ((Decode *)user)->planes.push_back(joined_planes(frame, st));
}

// Decodes the bytes from an in-memory file, up to 400 calls.
Decode decode(const std::vector<unsigned char> &bytes, int reference) {
  Decode d;
  const int fd = memfd_create("bitexact", 0);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) {
    ADD_FAILURE() << "memfd";
    return d;
  }
  _mpeg2_reference_path = reference;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  MPEGImageInfo info;
  d.opened = InitMPEG(fd, &info);
  if (d.opened) {
    _mpeg2_set_output_hook(keep_planes, &d);
    for (int k = 0; k < 400; k++) {
      unsigned char *pixels = nullptr;
      const int r = GetMPEGFrame(&info, &pixels);
      d.results.push_back(r);
      if (pixels != nullptr)
        d.rgb.emplace_back(pixels, pixels + info.Size);
      const unsigned char *ix = info.Decoder->dithered_image;
      if (ix != nullptr)
        d.index.emplace_back(ix, ix + (size_t)info.Width * info.Height);
      if (r == 0)
        break;
    }
    _mpeg2_set_output_hook(nullptr, nullptr);
    CloseMPEG(&info);
  }
  std::fflush(stdout);
  d.out = testing::internal::GetCapturedStdout();
  d.err = testing::internal::GetCapturedStderr();
  _mpeg2_reference_path = 0;
  close(fd);
  return d;
}

void expect_same_as(const Decode &slow, const Decode &fast, const std::string &what) {
  EXPECT_EQ(fast.opened, slow.opened) << what;
  EXPECT_EQ(fast.results, slow.results) << what;
  EXPECT_EQ(fast.out, slow.out) << what;
  EXPECT_EQ(fast.err, slow.err) << what;
  ASSERT_EQ(fast.planes.size(), slow.planes.size()) << what;
  for (size_t i = 0; i < slow.planes.size(); i++)
    EXPECT_TRUE(fast.planes[i] == slow.planes[i]) << what << ": planes of frame " << i;
  ASSERT_EQ(fast.rgb.size(), slow.rgb.size()) << what;
  for (size_t i = 0; i < slow.rgb.size(); i++)
    EXPECT_TRUE(fast.rgb[i] == slow.rgb[i]) << what << ": RGB frame after call " << i;
  ASSERT_EQ(fast.index.size(), slow.index.size()) << what;
  for (size_t i = 0; i < slow.index.size(); i++)
    EXPECT_TRUE(fast.index[i] == slow.index[i]) << what << ": index image after call " << i;
}

// The fast forms with 512-bit and 256-bit vectors where the processor has
// them, and with SSE2 alone, each against the straightforward decoding.
void expect_same(const std::vector<unsigned char> &bytes, const std::string &what) {
  const Decode slow = decode(bytes, 1);
  const int wide = _mpeg2_wide_vectors;
  const char *const form[] = {" (SSE2)", " (AVX2)", " (AVX-512)"};
  for (int w = wide; w >= 0; w--) {
    _mpeg2_wide_vectors = w;
    expect_same_as(slow, decode(bytes, 0), what + form[w]);
  }
  _mpeg2_wide_vectors = wide;
}

// A copy with about one byte in `every` replaced, past the first 40 bytes (so
// that the sequence header mostly survives and the pictures are decoded).
std::vector<unsigned char> damaged(std::vector<unsigned char> bytes, unsigned seed, int every) {
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 40; i < bytes.size(); i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (x % (uint32_t)every == 0)
      bytes[i] = (unsigned char)(x >> 8);
  }
  return bytes;
}

std::vector<unsigned char> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void expect_same_with_damage(const std::vector<unsigned char> &bytes, const std::string &what) {
  expect_same(bytes, what);
  for (unsigned seed = 1; seed <= 3; seed++)
    expect_same(damaged(bytes, seed, 300 * (int)seed), what + " damaged " + std::to_string(seed));
}

// The committed streams.
struct FileCase {
  const char *dir;
  const char *file;
};

void PrintTo(const FileCase &c, std::ostream *os) {
  *os << c.file;
}

const FileCase kFiles[] = {
    {MPEG2_STREAMS_DIR, "mpeg1_100x60.m1v"},
    {MPEG2_STREAMS_DIR, "mpeg1_352x240.m1v"},
    {MPEG2_STREAMS_DIR, "mpeg1_64x48_system.mpg"},
    {MPEG2_STREAMS_DIR, "mpeg2_176x144_matrices.m2v"},
    {MPEG2_STREAMS_DIR, "mpeg2_64x48_422.m2v"},
    {MPEG2_STREAMS_DIR, "mpeg2_96x90_interlaced.m2v"},
    {CONFORMANCE_STREAMS, "mpeg1.m1v"},
    {CONFORMANCE_STREAMS, "progressive420.m2v"},
    {CONFORMANCE_STREAMS, "progressive422.m2v"},
    {CONFORMANCE_STREAMS, "alternate_scan.m2v"},
    {CONFORMANCE_STREAMS, "nonlinear_quant.m2v"},
    {CONFORMANCE_STREAMS, "intra_vlc.m2v"},
    {CONFORMANCE_STREAMS, "interlaced.m2v"},
    {CONFORMANCE_STREAMS, "bframes.m2v"},
    {CONFORMANCE_STREAMS, "odd_size.m2v"},
};

class CommittedStreams : public testing::TestWithParam<FileCase> {};

TEST_P(CommittedStreams, FastPathsMatchStraightforwardCode) {
  const std::string path = std::string(GetParam().dir) + "/" + GetParam().file;
  const std::vector<unsigned char> bytes = read_file(path);
  ASSERT_FALSE(bytes.empty()) << path;
  expect_same_with_damage(bytes, GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(Files, CommittedStreams, testing::ValuesIn(kFiles),
                         [](const testing::TestParamInfo<FileCase> &info) {
                           std::string n = info.param.file;
                           n = n.substr(0, n.find('.'));
                           if (info.param.dir == std::string(CONFORMANCE_STREAMS))
                             n = "conformance_" + n;
                           return n;
                         });

// The test-stream writer's sequences: field pictures of both parities, every
// prediction mode, every chroma format, vectors outside the picture.
std::vector<std::string> writer_sequences() {
  std::vector<std::string> names = streamgen::sequence_names();
  names.push_back("outside");
  names.push_back("spatial");
  names.push_back("spatial_no_extension");
  return names;
}

class WriterStreams : public testing::TestWithParam<std::string> {};

TEST_P(WriterStreams, FastPathsMatchStraightforwardCode) {
  const streamgen::Stream s = streamgen::write_sequence(streamgen::named_sequence(GetParam()));
  expect_same_with_damage(std::vector<unsigned char>(s.bytes.begin(), s.bytes.end()), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Sequences, WriterStreams, testing::ValuesIn(writer_sequences()));

// Streams of an ordinary encoder with real picture content: many
// coefficients, escapes, large vectors, both coefficient tables and scans,
// fine quantisation (large coefficients) and field prediction.
struct EncoderCase {
  const char *name;
  const char *args;
};

void PrintTo(const EncoderCase &c, std::ostream *os) {
  *os << c.name;
}

const EncoderCase kEncoded[] = {
    {"mpeg2_bframes", "-c:v mpeg2video -b:v 3M -g 12 -bf 2"},
    {"mpeg2_fine", "-c:v mpeg2video -qscale:v 1 -qmin 1 -g 6 -bf 1"},
    {"mpeg2_tables", "-c:v mpeg2video -b:v 2M -g 9 -bf 2 -intra_vlc 1 -alternate_scan 1 "
                     "-non_linear_quant 1 -qmax 28"},
    {"mpeg2_interlaced", "-c:v mpeg2video -b:v 3M -g 12 -bf 2 -flags +ildct+ilme -top 1"},
    {"mpeg2_422", "-c:v mpeg2video -pix_fmt yuv422p -b:v 3M -g 12 -bf 2"},
    {"mpeg1", "-c:v mpeg1video -b:v 2M -g 12 -bf 2"},
    {"mpeg1_fine", "-c:v mpeg1video -qscale:v 1 -qmin 1 -g 6 -bf 1"},
};

class EncodedStreams : public testing::TestWithParam<EncoderCase> {};

TEST_P(EncodedStreams, FastPathsMatchStraightforwardCode) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the ffmpeg command-line tool is not installed";
  char tmpl[] = "/tmp/mpeg2_bitexact_XXXXXX";
  ASSERT_NE(mkstemp(tmpl), -1);
  const std::string path = tmpl;
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
      "'testsrc2=size=352x288:rate=25,noise=alls=12:allf=t' -frames:v 30 " +
      std::string(GetParam().args) + " -f " +
      (std::string(GetParam().name).rfind("mpeg1", 0) == 0 ? "mpeg1video" : "mpeg2video") +
      " '" + path + "'";
  const int made = std::system(cmd.c_str());
  const std::vector<unsigned char> bytes = read_file(path);
  unlink(path.c_str());
  ASSERT_EQ(made, 0) << cmd;
  ASSERT_FALSE(bytes.empty());
  expect_same_with_damage(bytes, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, EncodedStreams, testing::ValuesIn(kEncoded),
                         [](const testing::TestParamInfo<EncoderCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
