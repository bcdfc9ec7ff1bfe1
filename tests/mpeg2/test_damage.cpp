// Damaged streams made from intact ones by cutting or flipping bytes: a lost
// picture start code, a lost slice or slice start code (concealed from the
// reference picture before it, or mid-grey), and a repeated sequence header
// that changes the picture format. Each decode is compared with the intact
// stream's decode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoder.h"
#include "frame_planes.h"
#include "mpeg2.h"
#include "store.h"
#include "streamgen.h"

namespace {

const std::string kConformance = std::string(QOS_SOURCE_DIR) + "/tests/mpeg2/conformance/streams/";

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Every frame handed out, in display order, and what the decoder counted.
struct Decoded {
  std::vector<std::vector<unsigned char>> frames;  // joined planes
  std::vector<std::vector<int>> formats;           // size, chroma format, progressive
  int coded_width = 0, coded_height = 0, chroma_width = 0, chroma_height = 0;
  int damaged = -1;
  std::string messages;  // standard error
};

void keep_frame(const FramePlanes *frame, DecoderState *st, void *user) {
  Decoded *d = (Decoded *)user;
  d->frames.push_back(joined_planes(frame, st));
  d->formats.push_back(
      {st->horizontal_size, st->vertical_size, st->chroma_format, st->progressive_sequence});
}

// Decodes the stream, by the straightforward code when reference is set.
Decoded decode(const std::vector<uint8_t> &bytes, bool reference = false) {
  Decoded d;
  const int saved = _mpeg2_reference_path;
  _mpeg2_reference_path = reference;
  char path[] = "/tmp/mpeg2_damage_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  close(fd);
  MPEGImageInfo info;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  if (OpenMPEG(path, &info)) {
    const DecoderState *st = info.Decoder;
    d.coded_width = st->coded_width;
    d.coded_height = st->coded_height;
    d.chroma_width = st->chroma_width;
    d.chroma_height = st->chroma_height;
    _mpeg2_set_output_hook(keep_frame, &d);
    unsigned char *pixels;
    for (int k = 0; k < 1000 && GetMPEGFrame(&info, &pixels) > 0; k++) {
    }
    _mpeg2_set_output_hook(nullptr, nullptr);
    d.damaged = DamagedMPEGPictures(&info);
    CloseMPEG(&info);
  }
  testing::internal::GetCapturedStdout();
  d.messages = testing::internal::GetCapturedStderr();
  unlink(path);
  _mpeg2_reference_path = saved;
  return d;
}

// Byte positions of the start codes whose last byte satisfies keep.
template <class Keep>
std::vector<size_t> start_codes(const std::vector<uint8_t> &b, Keep keep) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 < b.size(); i++)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && keep(b[i + 3]))
      at.push_back(i);
  return at;
}

bool is_slice(uint8_t c) { return c >= 0x01 && c <= 0xAF; }

// Removes slice number slice (from 0) of picture number picture (coding
// order): its start code and everything up to the next start code, or only
// its start code, so that its data follows the slice before it.
std::vector<uint8_t> cut_slice(std::vector<uint8_t> b, int picture, int slice,
                               bool start_code_only = false) {
  const std::vector<size_t> pictures = start_codes(b, [](uint8_t c) { return c == 0; });
  const std::vector<size_t> all = start_codes(b, [](uint8_t) { return true; });
  int n = -1;
  for (size_t k = 0; k < all.size(); k++) {
    if (all[k] < pictures.at(picture) || !is_slice(b[all[k] + 3]) || ++n < slice)
      continue;
    const size_t end = start_code_only ? all[k] + 4 : k + 1 < all.size() ? all[k + 1] : b.size();
    b.erase(b.begin() + (long)all[k], b.begin() + (long)end);
    return b;
  }
  ADD_FAILURE() << "no slice " << slice << " in picture " << picture;
  return b;
}

// Flips the given bits of the byte at offset from the start code number
// index whose last byte is code.
std::vector<uint8_t> flip(std::vector<uint8_t> b, uint8_t code, int index, int offset, int bits) {
  const std::vector<size_t> at = start_codes(b, [code](uint8_t c) { return c == code; });
  b.at(at.at(index) + offset) ^= (uint8_t)bits;
  return b;
}

// The same in the sequence extension that follows sequence header number index.
std::vector<uint8_t> flip_in_sequence_extension(std::vector<uint8_t> b, int index, int offset,
                                                int bits) {
  const size_t header = start_codes(b, [](uint8_t c) { return c == 0xB3; }).at(index);
  for (size_t at : start_codes(b, [](uint8_t c) { return c == 0xB5; }))
    if (at > header && (b.at(at + 4) >> 4) == 1) {
      b.at(at + offset) ^= (uint8_t)bits;
      return b;
    }
  ADD_FAILURE() << "no sequence extension after sequence header " << index;
  return b;
}

// The stream with every sequence header's vertical_size set to lines.
std::vector<uint8_t> with_vertical_size(std::vector<uint8_t> b, int lines) {
  for (size_t at : start_codes(b, [](uint8_t c) { return c == 0xB3; })) {
    b.at(at + 5) = (uint8_t)((b.at(at + 5) & 0xF0) | (lines >> 8));
    b.at(at + 6) = (uint8_t)lines;
  }
  return b;
}

// How often text occurs in messages.
size_t occurrences(const std::string &messages, const std::string &text) {
  size_t n = 0;
  for (size_t at = 0; (at = messages.find(text, at)) != std::string::npos; at++)
    n++;
  return n;
}

// The picture coding extension of picture number picture (coding order)
// lost: a bit of its start code flipped.
std::vector<uint8_t> without_coding_extension(std::vector<uint8_t> b, int picture) {
  const size_t header = start_codes(b, [](uint8_t c) { return c == 0x00; }).at(picture);
  for (size_t at : start_codes(b, [](uint8_t c) { return c == 0xB5; }))
    if (at > header && (b.at(at + 4) >> 4) == 8) {
      b.at(at + 2) ^= 0x02;
      return b;
    }
  ADD_FAILURE() << "no picture coding extension after picture " << picture;
  return b;
}

double psnr(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); i++)
    se += (double)(a[i] - b[i]) * (a[i] - b[i]);
  return se == 0 ? INFINITY : 10.0 * std::log10(255.0 * 255.0 * a.size() / se);
}

// ---------------------------------------------------------------------------
// Lost pictures and format changes in a committed stream of two groups of
// pictures (12 frames; the second group has its own sequence header).

struct LostCase {
  const char *name;
  std::vector<uint8_t> (*damage)(std::vector<uint8_t>);
  int damaged;
  size_t frames;
};

const LostCase kLostCases[] = {
    // One bit of the fifth picture's start code: its slices are met outside
    // any picture. It was a P picture, so the four B pictures that predict
    // from it are not shown; the other 7 frames come out, in display order.
    {"picture start code bit flipped",
     [](std::vector<uint8_t> b) { return flip(b, 0x00, 4, 2, 0x02); }, 1, 7},
    // A bit of the second sequence header's horizontal_size: the second
    // group (5 pictures) is another format and is passed over.
    {"second sequence header's size",
     [](std::vector<uint8_t> b) { return flip(b, 0xB3, 1, 4, 0x01); }, 5, 7},
    // chroma_format 0 (reserved) in the second sequence extension.
    {"reserved chroma format in the second sequence extension",
     [](std::vector<uint8_t> b) { return flip_in_sequence_extension(b, 1, 5, 0x02); }, 5, 7},
    // progressive_sequence cleared in the second sequence extension.
    {"progressive_sequence cleared in the second sequence extension",
     [](std::vector<uint8_t> b) { return flip_in_sequence_extension(b, 1, 5, 0x08); }, 5, 7},
    // The eighth picture's picture coding extension lost: the picture is
    // decoded with the values of the one before it, and counted.
    {"a picture coding extension lost",
     [](std::vector<uint8_t> b) { return without_coding_extension(b, 7); }, 1, 12},
};

TEST(DamagedStreams, LostPicturesAndFormatChangesAreCounted) {
  const std::vector<uint8_t> intact = read_file(kConformance + "bframes.m2v");
  const Decoded ref = decode(intact);
  ASSERT_EQ(ref.frames.size(), 12u);
  ASSERT_EQ(ref.damaged, 0);
  for (const LostCase &c : kLostCases) {
    const Decoded d = decode(c.damage(intact));
    EXPECT_EQ(d.damaged, c.damaged) << c.name;
    EXPECT_EQ(d.frames.size(), c.frames) << c.name;
    for (size_t k = 0; k < d.formats.size(); k++)
      EXPECT_EQ(d.formats[k], ref.formats[0]) << c.name << ": frame " << k;
    // The frames before the damage are those of the intact stream.
    for (size_t k = 0; k < 3 && k < d.frames.size(); k++)
      EXPECT_EQ(d.frames[k], ref.frames[k]) << c.name << ": frame " << k;
  }
}

// The sequence headers of a stream of 128x96 pictures declare 128x64: the
// last two slices of every picture lie below it. Each picture is damaged,
// counted and said once; its rows within the picture are decoded.
TEST(DamagedStreams, SlicesBelowThePictureCountOncePerPicture) {
  const std::vector<uint8_t> intact = read_file(kConformance + "bframes.m2v");
  const Decoded ref = decode(intact);
  const Decoded d = decode(with_vertical_size(intact, 64));
  ASSERT_EQ(ref.frames.size(), 12u);
  ASSERT_EQ(d.frames.size(), 12u);
  EXPECT_EQ(d.coded_height, 64);
  EXPECT_EQ(d.damaged, 12);
  EXPECT_EQ(occurrences(d.messages, "lies below the picture"), 12u) << d.messages;
  EXPECT_EQ(d.messages.find("Unexpected startcode"), std::string::npos) << d.messages;
  // The I picture, first in display order: its 64 luma rows as intact.
  EXPECT_TRUE(std::equal(d.frames[0].begin(), d.frames[0].begin() + 128 * 64,
                         ref.frames[0].begin()));
}

// ---------------------------------------------------------------------------
// Lost slices. The macroblock row of the lost slice takes the co-located
// samples of the reference picture before it (in a field picture, of the
// same field), or mid-grey when there is none; everything else of that
// frame is as in the intact decode.
//
// Where only the slice's start code is lost, its data reads as more of the
// slice before it, which ends its row: what follows is a bitstream error (a
// skipped macroblock in an I picture, or in MPEG-2 a macroblock beyond the
// slice's row), and the rest is concealed as for a lost slice.

struct SliceCase {
  const char *name;
  std::vector<uint8_t> (*stream)();
  int picture, slice;  // coding order, slice within the picture
  int frame;           // display position of the damaged picture
  int source;          // display position of the reference before it, -1 none
  int parity;          // -1 frame picture, 0 top field, 1 bottom field
  bool start_code_only = false;  // only the slice's start code is lost
};

std::vector<uint8_t> conformance(const char *name) { return read_file(kConformance + name); }
std::vector<uint8_t> generated(const char *name) {
  return streamgen::write_sequence(streamgen::named_sequence(name)).bytes;
}
// A stream made by the ffmpeg command-line tool from the given lavfi source
// and options (those of the output, with its format), on one thread so that
// the stream does not depend on the machine; empty when the tool is not
// installed.
std::vector<uint8_t> encoded(const std::string &source, const std::string &options) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0)
    return {};
  char dir[] = "/tmp/mpeg2_damage_XXXXXX";
  if (mkdtemp(dir) == nullptr)
    return {};
  const std::string path = std::string(dir) + "/t";
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i " +
                          source + " -threads 1 " + options + " " + path;
  std::vector<uint8_t> bytes;
  if (std::system(cmd.c_str()) == 0)
    bytes = read_file(path);
  else
    ADD_FAILURE() << cmd;
  unlink(path.c_str());
  rmdir(dir);
  return bytes;
}

// A 13-frame 720x576 4:2:2 interlaced stream of a moving test picture (two B
// pictures between references).
std::vector<uint8_t> encoded_422_interlaced() {
  return encoded("testsrc2=size=720x576:rate=25",
                 "-frames:v 13 -c:v mpeg2video -pix_fmt yuv422p -flags +ilme+ildct -g 12 -bf 2 "
                 "-q:v 4 -f mpeg2video");
}

const SliceCase kSliceCases[] = {
    {"P picture", [] { return conformance("bframes.m2v"); }, 1, 2, 3, 0, -1},
    {"B picture", [] { return conformance("bframes.m2v"); }, 2, 4, 1, 0, -1},
    {"first picture: mid-grey", [] { return conformance("bframes.m2v"); }, 0, 0, 0, -1, -1},
    {"MPEG-1 P picture", [] { return conformance("mpeg1.m1v"); }, 1, 5, 3, 0, -1},
    {"4:2:2 P picture", [] { return conformance("progressive422.m2v"); }, 1, 3, 1, 0, -1},
    {"interlaced frame picture", [] { return generated("frames422"); }, 1, 1, 3, 0, -1},
    // I top field, then the P bottom field of the first frame: no reference
    // before it.
    {"second field of the first frame: mid-grey", [] { return generated("fields420"); }, 1, 1,
     0, -1, 1},
    // P bottom / P top: the second field, top.
    {"second P field", [] { return generated("fields420"); }, 3, 0, 3, 0, 0},
    {"second P field, 4:4:4", [] { return generated("fields444"); }, 3, 1, 3, 0, 0},
    {"first B field", [] { return generated("fields420"); }, 4, 1, 1, 0, 0},
    {"second B field, 4:2:2", [] { return generated("fields422"); }, 7, 0, 2, 0, 0},
    // Start codes lost: skipped macroblocks in an I picture ...
    {"I picture, start code lost", [] { return conformance("bframes.m2v"); }, 0, 1, 0, -1, -1,
     true},
    {"MPEG-1 I picture, start code lost", [] { return conformance("mpeg1.m1v"); }, 0, 1, 0, -1,
     -1, true},
    {"4:2:2 I picture, start code lost", [] { return conformance("progressive422.m2v"); }, 0, 2,
     0, -1, -1, true},
    {"720x576 4:2:2 interlaced I picture, start code lost", encoded_422_interlaced, 0, 28, 0, -1,
     -1, true},
    // ... and MPEG-2 slices running past the end of their row.
    {"P picture, start code lost", [] { return conformance("bframes.m2v"); }, 1, 1, 3, 0, -1,
     true},
    {"B picture, start code lost", [] { return conformance("bframes.m2v"); }, 2, 2, 1, 0, -1,
     true},
    {"interlaced B picture, start code lost", [] { return conformance("interlaced.m2v"); }, 2, 3,
     1, 0, -1, true},
    {"4:2:2 P frame picture, start code lost", [] { return generated("frames422"); }, 1, 1, 3, 0,
     -1, true},
    {"first B field, start code lost", [] { return generated("fields420"); }, 4, 1, 1, 0, 0, true},
};

// Whether row y (of a plane whose macroblock rows are mb_h rows high) lies in
// macroblock row mb_row of the picture of the given parity.
bool in_lost_row(int y, int mb_h, int mb_row, int parity) {
  if (parity >= 0) {
    if ((y & 1) != parity)
      return false;
    y >>= 1;
  }
  return y / mb_h == mb_row;
}

TEST(DamagedStreams, LostSliceTakesTheReferenceBeforeIt) {
  for (const SliceCase &c : kSliceCases) {
    const std::vector<uint8_t> intact = c.stream();
    if (intact.empty()) {
      std::printf("%s: passed over, the ffmpeg command-line tool is not installed\n", c.name);
      continue;
    }
    const Decoded ref = decode(intact);
    const Decoded d = decode(cut_slice(intact, c.picture, c.slice, c.start_code_only));
    ASSERT_EQ(ref.damaged, 0) << c.name;
    EXPECT_EQ(d.damaged, 1) << c.name;
    ASSERT_EQ(d.frames.size(), ref.frames.size()) << c.name;
    const std::vector<unsigned char> &got = d.frames.at(c.frame);
    const std::vector<unsigned char> &want = ref.frames.at(c.frame);
    // Plane by plane: width, height, macroblock row height, first byte.
    const int cw = ref.chroma_width, ch = ref.chroma_height;
    const int chroma_mb_h = ch == ref.coded_height ? 16 : 8;
    const size_t luma = (size_t)ref.coded_width * ref.coded_height;
    const struct {
      int w, h, mb_h;
      size_t at;
    } planes[3] = {{ref.coded_width, ref.coded_height, 16, 0},
                   {cw, ch, chroma_mb_h, luma},
                   {cw, ch, chroma_mb_h, luma + (size_t)cw * ch}};
    int wrong = 0, lost = 0;
    for (int p = 0; p < 3; p++) {
      for (int y = 0; y < planes[p].h; y++) {
        const bool in_lost = in_lost_row(y, planes[p].mb_h, c.slice, c.parity);
        lost += in_lost;
        for (int x = 0; x < planes[p].w; x++) {
          const size_t i = planes[p].at + (size_t)y * planes[p].w + x;
          const int expect = !in_lost ? want[i] : c.source < 0 ? 128 : ref.frames[c.source][i];
          wrong += got[i] != expect;
        }
      }
    }
    EXPECT_GT(lost, 0) << c.name;
    EXPECT_EQ(wrong, 0) << c.name;
  }
}

// The reproducer of a lost slice: a 24-frame 720x576 stream of a moving test
// picture in groups of 12 with two B pictures between references, one slice
// cut out of its first P picture. Every frame stays within 30 dB of the
// intact decode (without concealment the rows kept a never-written store:
// about 20 dB).
TEST(DamagedStreams, LostSliceReproducerStaysClose) {
  const std::vector<uint8_t> intact = encoded(
      "testsrc2=size=720x576:rate=25", "-frames:v 24 -c:v mpeg2video -g 12 -bf 2 -q:v 4 -f mpeg2video");
  if (intact.empty())
    GTEST_SKIP() << "the ffmpeg command-line tool is not installed";
  const Decoded ref = decode(intact);
  const Decoded d = decode(cut_slice(intact, 1, 17));
  ASSERT_EQ(ref.frames.size(), 24u);
  ASSERT_EQ(d.frames.size(), 24u);
  EXPECT_EQ(d.damaged, 1);
  double worst = INFINITY;
  for (size_t k = 0; k < d.frames.size(); k++)
    worst = std::fmin(worst, psnr(d.frames[k], ref.frames[k]));
  EXPECT_GE(worst, 30.0);
}

// An MPEG-1 stream of 352x288 pictures with slices over several rows whose
// sequence headers say 256 lines: in every picture a slice runs past the
// last macroblock, or lies below it, or both. Each picture counts once and
// gives its frame; the slices after one that ran past the picture are the
// picture's own, decoded or passed over there, and none is met outside the
// picture as an unexpected start code (which counted lost pictures and
// dropped B pictures).
TEST(DamagedStreams, SlicesPastThePictureStayWithIt) {
  const std::vector<uint8_t> intact = encoded(
      "testsrc=size=352x288:rate=25", "-frames:v 25 -c:v mpeg1video -ps 300 -bf 2 -f mpeg1video");
  if (intact.empty())
    GTEST_SKIP() << "the ffmpeg command-line tool is not installed";
  const Decoded ref = decode(intact);
  const Decoded d = decode(with_vertical_size(intact, 256));
  ASSERT_EQ(ref.frames.size(), 25u);
  ASSERT_EQ(ref.damaged, 0);
  EXPECT_EQ(d.frames.size(), 25u);
  EXPECT_EQ(d.damaged, 25);
  EXPECT_EQ(d.messages.find("Unexpected startcode"), std::string::npos) << d.messages;
  EXPECT_LE(occurrences(d.messages, "lies below the picture"), 25u);
  // The I picture, first in display order: its 256 luma rows as intact.
  ASSERT_FALSE(d.frames.empty());
  EXPECT_TRUE(std::equal(d.frames[0].begin(), d.frames[0].begin() + 352 * 256,
                         ref.frames[0].begin()));
}

// ---------------------------------------------------------------------------
// Lost slice start codes where the data that follows may read as more of the
// slice before it: in P and B pictures, which may skip macroblocks, with
// MPEG-1 slices over several rows and MPEG-2 rows of several slices. Each
// slice start code of the picture is cut in turn; every cut either decodes
// to the intact frames or is counted as damage (a slice that starts before
// the macroblock the one before it reached, when nothing else is found).

// A stream that the ffmpeg command-line tool makes, and a picture of it.
struct EncodedCase {
  const char *name, *source, *options;
  int picture;  // coding order
};

const EncodedCase kStartCodeCuts[] = {
    {"MPEG-2 720x576, several slices a row, P picture", "mandelbrot=size=720x576:rate=25",
     "-frames:v 4 -c:v mpeg2video -ps 400 -bf 2 -b:v 4M -f mpeg2video", 1},
    {"MPEG-1 352x288, slices over several rows, P picture", "testsrc=size=352x288:rate=25",
     "-frames:v 4 -c:v mpeg1video -ps 300 -bf 2 -f mpeg1video", 1},
    {"MPEG-1 200x150, B picture", "testsrc2=size=200x150:rate=25",
     "-frames:v 4 -c:v mpeg1video -bf 2 -f mpeg1video", 2},
};

TEST(DamagedStreams, EveryLostSliceStartCodeIsFoundOrHarmless) {
  for (const EncodedCase &c : kStartCodeCuts) {
    const std::vector<uint8_t> intact = encoded(c.source, c.options);
    if (intact.empty())
      GTEST_SKIP() << "the ffmpeg command-line tool is not installed";
    const Decoded ref = decode(intact);
    ASSERT_EQ(ref.damaged, 0) << c.name;
    const std::vector<size_t> pictures = start_codes(intact, [](uint8_t b) { return b == 0; });
    ASSERT_GT(pictures.size(), (size_t)c.picture + 1) << c.name;
    int slices = 0, found = 0;
    for (size_t at : start_codes(intact, is_slice))
      slices += at > pictures[c.picture] && at < pictures[c.picture + 1];
    for (int k = 0; k < slices; k++) {
      const Decoded d = decode(cut_slice(intact, c.picture, k, true));
      EXPECT_EQ(d.frames.size(), ref.frames.size()) << c.name << ", slice " << k;
      if (d.damaged > 0)
        found++;
      else
        EXPECT_TRUE(d.frames == ref.frames) << c.name << ", slice " << k << ": changed, not counted";
    }
    EXPECT_GT(found, 0) << c.name;
  }
}

// ---------------------------------------------------------------------------
// A slice's data ends at the next start code. A bit flipped near a slice's
// end may be found only where the data read runs into that start code; the
// slice is then given up there, and the slice or picture behind the start
// code decodes as in the intact stream.

// The macroblock rows of frame k in which two decodes differ.
std::vector<int> rows_that_differ(const Decoded &a, const Decoded &b, size_t k) {
  const int w = a.coded_width, h = a.coded_height, cw = a.chroma_width, ch = a.chroma_height;
  const int chroma_mb_h = ch == h ? 16 : 8;
  const size_t luma = (size_t)w * h;
  std::vector<int> rows;
  for (int row = 0; row < h / 16; row++) {
    bool same = true;
    for (int y = row * 16; y < row * 16 + 16 && same; y++)
      same = std::equal(a.frames[k].begin() + (long)(y * w), a.frames[k].begin() + (long)(y * w + w),
                        b.frames[k].begin() + (long)(y * w));
    for (int c = 0; c < 2 && same; c++)
      for (int y = row * chroma_mb_h; y < (row + 1) * chroma_mb_h && same; y++) {
        const long at = (long)(luma + (size_t)c * cw * ch + (size_t)y * cw);
        same = std::equal(a.frames[k].begin() + at, a.frames[k].begin() + at + cw,
                          b.frames[k].begin() + at);
      }
    if (!same)
      rows.push_back(row);
  }
  return rows;
}

// The slices of picture number picture (coding order): where each begins
// (its start code) and ends (the next start code, or the end of the stream).
std::vector<std::pair<size_t, size_t>> slices_of(const std::vector<uint8_t> &b, int picture) {
  const std::vector<size_t> pictures = start_codes(b, [](uint8_t c) { return c == 0; });
  const std::vector<size_t> all = start_codes(b, [](uint8_t) { return true; });
  std::vector<std::pair<size_t, size_t>> slices;
  for (size_t k = 0; k < all.size(); k++)
    if (all[k] > pictures.at(picture) && is_slice(b[all[k] + 3])) {
      if ((size_t)picture + 1 < pictures.size() && all[k] > pictures[picture + 1])
        break;
      slices.push_back({all[k], k + 1 < all.size() ? all[k + 1] : b.size()});
    }
  return slices;
}

// The last 4 bytes of a slice's data (fewer when its data is shorter).
size_t last_bytes(const std::pair<size_t, size_t> &slice) {
  return std::max(slice.first + 4, slice.second - 4);
}

// One slice a macroblock row, one I picture.
const EncodedCase kSliceEndCases[] = {
    {"MPEG-2 352x288", "testsrc2=size=352x288:rate=25",
     "-frames:v 1 -c:v mpeg2video -b:v 2M -f mpeg2video", 0},
    {"MPEG-1 352x240", "testsrc2=size=352x240:rate=25",
     "-frames:v 1 -c:v mpeg1video -b:v 1150k -slices 15 -f mpeg1video", 0},
};

// Every bit of the last 4 bytes of every slice flipped in turn: only the
// damaged slice's row may change; the reference path decodes alike.
TEST(DamagedStreams, AnErrorAtASlicesEndLeavesTheNextSliceIntact) {
  for (const EncodedCase &c : kSliceEndCases) {
    const std::vector<uint8_t> intact = encoded(c.source, c.options);
    if (intact.empty())
      GTEST_SKIP() << "the ffmpeg command-line tool is not installed";
    const Decoded ref = decode(intact);
    ASSERT_EQ(ref.frames.size(), 1u) << c.name;
    ASSERT_EQ(ref.damaged, 0) << c.name;
    const std::vector<std::pair<size_t, size_t>> slices = slices_of(intact, c.picture);
    ASSERT_EQ(slices.size(), (size_t)ref.coded_height / 16) << c.name;
    int cases = 0, spread = 0;
    std::string first;
    for (size_t row = 0; row < slices.size(); row++)
      for (size_t at = last_bytes(slices[row]); at < slices[row].second; at++)
        for (int bit = 0; bit < 8; bit++) {
          std::vector<uint8_t> b = intact;
          b[at] ^= (uint8_t)(1 << bit);
          const Decoded d = decode(b);
          bool bad = d.frames.size() != 1;
          if (!bad)
            for (int r : rows_that_differ(d, ref, 0))
              bad |= r != (int)row;
          if (!bad && cases++ % 8 == 0) {
            const Decoded slow = decode(b, true);
            bad = slow.frames != d.frames || slow.messages != d.messages || slow.damaged != d.damaged;
          }
          if (bad && spread++ == 0)
            first = "row " + std::to_string(row) + ", byte " + std::to_string(at) + ", bit " +
                    std::to_string(bit) + ":\n" + d.messages;
        }
    EXPECT_EQ(spread, 0) << c.name << ": first case: " << first;
  }
}

// One slice a picture; the picture is a B picture, from which no other
// picture predicts.
const EncodedCase kPictureEndCases[] = {
    {"MPEG-2 16x16", "testsrc2=size=16x16:rate=25",
     "-frames:v 7 -c:v mpeg2video -g 12 -bf 2 -f mpeg2video", 2},
    {"MPEG-1 176x144", "testsrc2=size=176x144:rate=25",
     "-frames:v 7 -c:v mpeg1video -ps 100000 -g 12 -bf 3 -f mpeg1video", 3},
};

// Every bit of the last 4 bytes of a B picture's only slice (of its data,
// after the slice start code) flipped in turn: every frame comes out, and
// only that picture's may change.
TEST(DamagedStreams, AnErrorAtAPicturesEndLeavesTheNextPictureIntact) {
  for (const EncodedCase &c : kPictureEndCases) {
    const std::vector<uint8_t> intact = encoded(c.source, c.options);
    if (intact.empty())
      GTEST_SKIP() << "the ffmpeg command-line tool is not installed";
    const Decoded ref = decode(intact);
    ASSERT_EQ(ref.damaged, 0) << c.name;
    const std::vector<std::pair<size_t, size_t>> slices = slices_of(intact, c.picture);
    ASSERT_EQ(slices.size(), 1u) << c.name;
    int spread = 0;
    std::string first;
    for (size_t at = last_bytes(slices[0]); at < slices[0].second; at++)
      for (int bit = 0; bit < 8; bit++) {
        std::vector<uint8_t> b = intact;
        b[at] ^= (uint8_t)(1 << bit);
        const Decoded d = decode(b);
        int changed = 0;
        for (size_t k = 0; k < d.frames.size() && k < ref.frames.size(); k++)
          changed += d.frames[k] != ref.frames[k];
        if ((d.frames.size() != ref.frames.size() || changed > 1) && spread++ == 0)
          first = "byte " + std::to_string(at) + ", bit " + std::to_string(bit) + ": " +
                  std::to_string(d.frames.size()) + " frames, " + std::to_string(changed) +
                  " changed\n" + d.messages;
      }
    EXPECT_EQ(spread, 0) << c.name << ": first case: " << first;
  }
}

// The reproducer: a 40-frame 16x16 stream with one bit flipped near the end
// of a picture's only slice, where the next picture's start code was passed
// over and three B pictures went with it.
TEST(DamagedStreams, FlippedBitNearAPicturesEndLosesNoPicture) {
  const std::vector<uint8_t> intact = encoded(
      "testsrc2=size=16x16:rate=25", "-frames:v 40 -c:v mpeg2video -g 12 -bf 2 -f mpeg2video");
  if (intact.empty())
    GTEST_SKIP() << "the ffmpeg command-line tool is not installed";
  std::vector<uint8_t> b = intact;
  b.at(1357) ^= 1 << 3;
  const Decoded d = decode(b);
  EXPECT_EQ(d.frames.size(), 40u);
  EXPECT_EQ(d.damaged, 1);
  EXPECT_EQ(d.messages.find("Unexpected startcode"), std::string::npos) << d.messages;
}

// ---------------------------------------------------------------------------
// A lost picture start code in streams whose rows hold several slices: the
// picture counts once and is said once.

const EncodedCase kLostHeaderCases[] = {
    {"MPEG-2 720x576 4:2:2 interlaced, P picture", "testsrc2=size=720x576:rate=25",
     "-frames:v 4 -c:v mpeg2video -pix_fmt yuv422p -flags +ilme+ildct -g 12 -bf 2 -ps 3000 "
     "-f mpeg2video", 1},
    {"MPEG-2 200x150 4:2:2, P picture", "testsrc2=size=200x150:rate=25",
     "-frames:v 7 -c:v mpeg2video -pix_fmt yuv422p -g 12 -bf 2 -ps 300 -f mpeg2video", 1},
    {"MPEG-1 176x144, P picture", "testsrc2=size=176x144:rate=25",
     "-frames:v 7 -c:v mpeg1video -g 12 -bf 2 -ps 200 -f mpeg1video", 1},
    {"MPEG-1 176x144, B picture", "testsrc2=size=176x144:rate=25",
     "-frames:v 7 -c:v mpeg1video -g 12 -bf 2 -ps 200 -f mpeg1video", 2},
};

TEST(DamagedStreams, LostPictureStartCodeCountsOnceWhateverItsSlices) {
  for (const EncodedCase &c : kLostHeaderCases) {
    const std::vector<uint8_t> intact = encoded(c.source, c.options);
    if (intact.empty())
      GTEST_SKIP() << "the ffmpeg command-line tool is not installed";
    ASSERT_EQ(decode(intact).damaged, 0) << c.name;
    const Decoded d = decode(flip(intact, 0x00, c.picture, 2, 0x02));
    EXPECT_EQ(d.damaged, 1) << c.name;
    EXPECT_EQ(occurrences(d.messages, "Unexpected startcode"), 1u) << c.name << "\n" << d.messages;
  }
}

// ---------------------------------------------------------------------------
// No stream counts more damaged pictures than it has.

const char *const kNoExtensionStreams[] = {"fields420", "fields422", "concealment", "frames420"};

// Without any picture coding extension not one picture has the values to be
// decoded with: each is passed over and said to be, and with nothing to
// decode the stream does not open.
TEST(DamagedStreams, EveryCodingExtensionLostPassesEachPictureOver) {
  for (const char *name : kNoExtensionStreams) {
    std::vector<uint8_t> b = generated(name);
    const size_t pictures = start_codes(b, [](uint8_t c) { return c == 0x00; }).size();
    for (size_t at : start_codes(b, [](uint8_t c) { return c == 0xB5; }))
      if ((b.at(at + 4) >> 4) == 8)
        b.at(at + 2) ^= 0x02;
    const Decoded d = decode(b);
    EXPECT_LE(d.damaged, (int)pictures) << name;
    EXPECT_TRUE(d.frames.empty()) << name;
    EXPECT_EQ(occurrences(d.messages, "none before it: picture passed over"), pictures)
        << name << "\n" << d.messages;
    EXPECT_EQ(d.messages.find("last one's values"), std::string::npos) << name;
  }
}

// A first field that was damaged and then lost its second (whose picture
// start code is lost) at the end of the stream: two damaged pictures, the
// field counted once although it is also dropped.
TEST(DamagedStreams, DamagedLoneFirstFieldCountsOnce) {
  const std::vector<uint8_t> intact = generated("fields420");
  const size_t pictures = start_codes(intact, [](uint8_t c) { return c == 0x00; }).size();
  const Decoded d = decode(flip(cut_slice(intact, (int)pictures - 2, 1), 0x00, (int)pictures - 1,
                                2, 0x02));
  EXPECT_EQ(d.damaged, 2) << d.messages;
}

// The first picture without its extension has no values of an earlier one:
// it is passed over, and the message says so.
TEST(DamagedStreams, FirstPictureWithoutCodingExtensionIsPassedOver) {
  const Decoded d = decode(without_coding_extension(conformance("bframes.m2v"), 0));
  EXPECT_EQ(d.damaged, 1);
  EXPECT_EQ(d.messages.find("last one's values"), std::string::npos) << d.messages;
  EXPECT_NE(d.messages.find("passed over"), std::string::npos) << d.messages;
}

// ---------------------------------------------------------------------------
// The first reference picture of a closed group lost or passed over: the P
// picture after it is decoded from what the frame store holds, but the B
// pictures that lean on the lost picture are not shown (they showed a
// prediction from a frame store never written: 9 to 29 dB).

// The 40-frame 720x576 streams of the reproducers: groups of 15 with two B
// pictures between references (the first group closed), and closed groups
// with three.
std::vector<uint8_t> encoded_groups_of_15() {
  return encoded("testsrc2=size=720x576:rate=25",
                 "-frames:v 40 -c:v mpeg2video -q:v 2 -g 15 -bf 2 -f mpeg2video");
}
std::vector<uint8_t> encoded_closed_groups() {
  return encoded("testsrc2=size=720x576:rate=25",
                 "-frames:v 40 -c:v mpeg2video -q:v 2 -g 24 -bf 3 -flags +cgop "
                 "-sc_threshold 1000000000 -f mpeg2video");
}

struct LostReferenceCase {
  const char *name;
  std::vector<uint8_t> (*stream)();
  std::vector<uint8_t> (*damage)(std::vector<uint8_t>);
  size_t frames;
  // The first and the last frames that are those of the intact decode: the
  // frames before the lost picture, and those from the next group that
  // predicts from nothing before it.
  size_t intact_front, intact_back;
};

const LostReferenceCase kLostReferenceCases[] = {
    // picture_coding_type 1 read as 5: the I picture, B1 and B2 go.
    {"first I picture of a reserved type", encoded_groups_of_15,
     [](std::vector<uint8_t> b) { return flip(b, 0x00, 0, 5, 0x20); }, 37, 0, 25},
    {"first picture without a coding extension", encoded_groups_of_15,
     [](std::vector<uint8_t> b) { return without_coding_extension(b, 0); }, 37, 0, 25},
    // The second group (display 21 on) loses its I picture and the three B
    // pictures after it.
    {"second group's I picture start code lost", encoded_closed_groups,
     [](std::vector<uint8_t> b) {
       const size_t group = start_codes(b, [](uint8_t c) { return c == 0xB8; }).at(1);
       for (size_t at : start_codes(b, [](uint8_t c) { return c == 0x00; }))
         if (at > group) {
           b.at(at + 2) ^= 0x02;
           break;
         }
       return b;
     },
     36, 21, 0},
};

TEST(DamagedStreams, BPicturesAfterALostFirstReferenceOfAClosedGroupAreNotShown) {
  for (const LostReferenceCase &c : kLostReferenceCases) {
    const std::vector<uint8_t> intact = c.stream();
    if (intact.empty())
      GTEST_SKIP() << "the ffmpeg command-line tool is not installed";
    const Decoded ref = decode(intact);
    ASSERT_EQ(ref.frames.size(), 40u) << c.name;
    ASSERT_EQ(ref.damaged, 0) << c.name;
    const Decoded d = decode(c.damage(intact));
    EXPECT_EQ(d.damaged, 1) << c.name;
    ASSERT_EQ(d.frames.size(), c.frames) << c.name;
    for (size_t k = 0; k < c.intact_front; k++)
      EXPECT_TRUE(d.frames[k] == ref.frames[k]) << c.name << ": frame " << k;
    for (size_t k = 1; k <= c.intact_back; k++)
      EXPECT_TRUE(d.frames[d.frames.size() - k] == ref.frames[ref.frames.size() - k])
          << c.name << ": frame " << d.frames.size() - k;
  }
}

// ---------------------------------------------------------------------------
// A start code that no slice, header or sequence end has (a stray one)
// between the slices of a picture whose slice data stay intact: each is said
// once and passed over, every frame is the intact decode's, and each picture
// that holds one counts once (it ended the picture, and the slices after it
// counted as another lost picture: up to three damaged pictures for each
// one).

// The stream with the start code 00 00 01 code inserted before slice number
// slice (from 0) of picture number picture (coding order), or before every
// slice but the first of every picture when picture is -1. *inserted tells
// how many went in.
std::vector<uint8_t> with_stray_code(const std::vector<uint8_t> &b, uint8_t code, int picture,
                                     int slice, int *inserted) {
  std::vector<uint8_t> out;
  size_t from = 0;
  int pictures = -1, slices = 0;
  *inserted = 0;
  for (size_t at : start_codes(b, [](uint8_t) { return true; })) {
    if (b[at + 3] == 0x00) {
      pictures++;
      slices = 0;
    }
    if (!is_slice(b[at + 3]))
      continue;
    const bool here = picture < 0 ? slices > 0 : pictures == picture && slices == slice;
    slices++;
    if (!here)
      continue;
    out.insert(out.end(), b.begin() + (long)from, b.begin() + (long)at);
    out.insert(out.end(), {0x00, 0x00, 0x01, code});
    from = at;
    ++*inserted;
  }
  out.insert(out.end(), b.begin() + (long)from, b.end());
  return out;
}

struct StrayCase {
  const char *name, *source, *options;
  uint8_t code;
  int picture, slice;  // see with_stray_code
  int damaged;
};

const StrayCase kStrayCases[] = {
    {"system start code before the row-19 slice of a P picture", "testsrc2=size=720x576:rate=25",
     "-frames:v 40 -c:v mpeg2video -q:v 2 -g 15 -bf 2 -f mpeg2video", 0xC0, 1, 18, 1},
    {"system start code before every slice but the first", "testsrc2=size=352x288:rate=25",
     "-frames:v 30 -c:v mpeg2video -g 12 -bf 2 -f mpeg2video", 0xC0, -1, -1, 30},
    {"extension start code, several slices a row", "mandelbrot=size=720x576:rate=25",
     "-frames:v 4 -c:v mpeg2video -ps 400 -bf 2 -b:v 4M -f mpeg2video", 0xB5, -1, -1, 4},
    {"user data start code, MPEG-1 slices over several rows", "testsrc=size=352x288:rate=25",
     "-frames:v 7 -c:v mpeg1video -ps 300 -bf 2 -f mpeg1video", 0xB2, -1, -1, 7},
    {"sequence error code in a B picture", "testsrc2=size=176x144:rate=25",
     "-frames:v 7 -c:v mpeg2video -g 12 -bf 2 -f mpeg2video", 0xB4, 2, 4, 1},
};

TEST(DamagedStreams, StrayStartCodeBetweenSlicesIsOneDamage) {
  for (const StrayCase &c : kStrayCases) {
    const std::vector<uint8_t> intact = encoded(c.source, c.options);
    if (intact.empty())
      GTEST_SKIP() << "the ffmpeg command-line tool is not installed";
    const Decoded ref = decode(intact);
    ASSERT_EQ(ref.damaged, 0) << c.name;
    int inserted = 0;
    const std::vector<uint8_t> b = with_stray_code(intact, c.code, c.picture, c.slice, &inserted);
    ASSERT_GT(inserted, 0) << c.name;
    const Decoded d = decode(b);
    EXPECT_EQ(d.damaged, c.damaged) << c.name;
    EXPECT_EQ(d.frames.size(), ref.frames.size()) << c.name;
    EXPECT_TRUE(d.frames == ref.frames) << c.name;
    EXPECT_EQ(occurrences(d.messages, "Unexpected startcode"), (size_t)inserted)
        << c.name << "\n" << d.messages.substr(0, 500);
    EXPECT_EQ(d.messages, decode(b, true).messages) << c.name;
  }
}

// A stray start code where a picture start code was: the picture is lost as
// it is with its start code damaged, however many slices its rows hold.
TEST(DamagedStreams, StrayStartCodeForAPictureStartCodeLosesThatPicture) {
  for (const EncodedCase &c : kLostHeaderCases) {
    const std::vector<uint8_t> intact = encoded(c.source, c.options);
    if (intact.empty())
      GTEST_SKIP() << "the ffmpeg command-line tool is not installed";
    const Decoded lost = decode(flip(intact, 0x00, c.picture, 2, 0x02));
    const Decoded d = decode(flip(intact, 0x00, c.picture, 3, 0xC0));
    EXPECT_EQ(d.damaged, 1) << c.name;
    EXPECT_TRUE(d.frames == lost.frames) << c.name;
  }
}

}  // namespace
