// Stream lifecycle: open, frame results, end of stream, rewind and close;
// buffers and descriptors across rewinds and failed opens; display order of
// frame and field pictures (built here bit by bit, every picture uniform at its
// own grey level so that each output frame names its picture); D pictures;
// and the streams the decoder refuses or decodes in part.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decoder.h"
#include "frame_planes.h"
#include "mpeg2.h"
#include "store.h"
#include "stream_helpers.h"

namespace {

const std::string kStreams = std::string(QOS_SOURCE_DIR) + "/tests/mpeg2/conformance/streams/";

int open_descriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr)
      n++;
    closedir(d);
  }
  return n;
}

std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A file in a scratch directory, removed at the end of the test.
struct TempFile {
  std::string path;
  explicit TempFile(const std::vector<uint8_t> &bytes) {
    char tmpl[] = "/tmp/mpeg2_lifecycle_XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size())
      path.clear();
    close(fd);
  }
  ~TempFile() { unlink(path.c_str()); }
};

// ---------------------------------------------------------------------------
// A writer of small all-intra streams: every macroblock of a picture carries
// the DC level of the picture's luma (top and bottom field levels may differ
// in a frame built from fields), chroma stays at 128.

struct StreamWriter {
  BitWriter w;
  bool mpeg2 = true;
  int width = 32, height = 32;
  bool progressive = true;
  // The forbidden quantiser_scale_code 0 in the slice header of this row of
  // the next I picture, or in the quantiser code of the row's first
  // macroblock when zero_quant_in_macroblock is set; -1: nowhere.
  int zero_quant_row = -1;
  bool zero_quant_in_macroblock = false;
  // The next pictures skip the second macroblock of every row (their width
  // must be three macroblocks or more), or put all their rows in one slice.
  bool skip_second_macroblock = false;
  bool one_slice = false;
  // Further slices of the next pictures, each a whole row at extra_level:
  // the row repeat_row (from 0) once more right after its own slice, so that
  // it starts over the macroblocks before it; and one for each row in
  // extra_rows after the picture's own slices.
  int repeat_row = -1;
  std::vector<int> extra_rows;
  int extra_level = 0;
  // The next MPEG-2 pictures have no picture coding extension.
  bool no_coding_extension = false;
  // The start codes stray_codes (no slice's, no header's) go before each
  // slice of the next pictures whose number (from 0, in the order written,
  // extra slices included) is in stray_slices.
  std::vector<int> stray_slices;
  std::vector<unsigned> stray_codes = {0x1C0};
  int slices_written = 0;  // of the picture being written

  void sequence(int w_, int h_, bool mpeg2_, bool progressive_, int chroma_format = 1) {
    width = w_;
    height = h_;
    mpeg2 = mpeg2_;
    progressive = progressive_;
    w.code(0x1B3).put(width & 0xFFF, 12).put(height & 0xFFF, 12).put(1, 4).put(3, 4);
    w.put(1000, 18).put(1, 1).put(16, 10).put(0, 1).put(0, 1).put(0, 1);
    if (mpeg2) {
      w.code(0x1B5).put(1, 4).put(0x48, 8).put(progressive ? 1 : 0, 1).put(chroma_format, 2);
      w.put(width >> 12, 2).put(height >> 12, 2).put(0, 12).put(1, 1).put(0, 8).put(0, 1);
      w.put(0, 2).put(0, 5);
    }
  }
  void display_extension(int matrix_coefficients) {
    w.code(0x1B5).put(2, 4).put(5, 3).put(1, 1).put(1, 8).put(1, 8).put(matrix_coefficients, 8);
    w.put(width, 14).put(1, 1).put(height, 14);
  }
  // scalable_mode as coded: 0 data partitioning.
  void scalable_extension(int mode) { w.code(0x1B5).put(5, 4).put(mode, 2).put(0, 4); }
  void spatial_picture_extension() {
    w.code(0x1B5).put(9, 4).put(0, 10).put(1, 1).put(0, 15).put(1, 1).put(0, 15);
    w.put(0, 2).put(1, 1).put(0, 1);
  }

  // A luma DC differential of size-coded form (B-12 / B-13 codes).
  void dc(bool luma, int diff) {
    static const char *const lum[] = {"100", "00", "01", "101", "110", "1110", "11110",
                                      "111110", "1111110"};
    static const char *const chrom[] = {"00", "01", "10", "110", "1110", "11110",
                                        "111110", "1111110", "11111110"};
    int size = 0;
    for (int a = diff < 0 ? -diff : diff; a; a >>= 1)
      size++;
    for (const char *c = (luma ? lum : chrom)[size]; *c; c++)
      w.put(*c == '1', 1);
    if (size)
      w.put(diff > 0 ? diff : diff + (1 << size) - 1, size);
  }

  // One picture: type 1 I, 2 P, 3 B, 4 D; structure 3 frame, 1 top, 2 bottom.
  void picture(int type, int level, int structure = 3, bool spatial = false) {
    w.code(0x100).put(0, 10).put(type, 3).put(0xFFFF, 16);
    if (type == 2 || type == 3)
      w.put(0, 1).put(7, 3);
    if (type == 3)
      w.put(0, 1).put(7, 3);
    w.put(0, 1);
    if (mpeg2 && !no_coding_extension) {
      w.code(0x1B5).put(8, 4).put(0xFFFF, 16).put(0, 2).put(structure, 2).put(1, 1);
      w.put(structure == 3 ? 1 : 0, 1);  // frame_pred_frame_dct
      w.put(0, 1).put(0, 1).put(0, 1).put(0, 1).put(0, 1).put(0, 1);
      w.put(progressive ? 1 : 0, 1).put(0, 1);
    }
    if (spatial)
      spatial_picture_extension();
    int rows = mpeg2 && !progressive ? 2 * ((height + 31) / 32) : (height + 15) / 16;
    if (structure != 3)
      rows /= 2;
    int pred = 0;
    slices_written = 0;
    for (int row = 0; row < rows; row++) {
      const bool zero_quant = row == zero_quant_row && type == 1;
      if (row == 0 || !one_slice) {
        slice_start_code(row);
        w.put(zero_quant && !zero_quant_in_macroblock ? 0 : 1, 5).put(0, 1);
        pred = 0;
      }
      row_of_macroblocks(type, level, spatial, zero_quant, &pred);
      if (row == repeat_row)
        extra_slice(row, type, spatial);
    }
    for (int row : extra_rows)
      extra_slice(row, type, spatial);
  }
  // The start code of the next slice, which starts row, with the stray
  // codes that go before it.
  void slice_start_code(int row) {
    if (std::find(stray_slices.begin(), stray_slices.end(), slices_written) != stray_slices.end())
      for (unsigned code : stray_codes)
        w.code(code);
    slices_written++;
    w.code(0x101 + row);
  }
  // A slice of one whole row at extra_level.
  void extra_slice(int row, int type, bool spatial) {
    int pred = 0;
    slice_start_code(row);
    w.put(1, 5).put(0, 1);
    row_of_macroblocks(type, extra_level, spatial, false, &pred);
  }
  // The macroblocks of one row of a picture; *pred is the luma DC predictor.
  void row_of_macroblocks(int type, int level, bool spatial, bool zero_quant, int *pred) {
    for (int mb = 0; mb < (width + 15) / 16; mb++) {
      if (skip_second_macroblock && mb == 1) {
        *pred = 0;  // a skipped macroblock resets the predictors
        continue;
      }
      if (skip_second_macroblock && mb == 2)
        w.put(3, 3);  // address increment 2
      else
        w.put(1, 1);  // address increment 1
      if (zero_quant && zero_quant_in_macroblock && mb == 0)
        w.put(1, 2).put(0, 5);  // intra with quantiser_scale_code
      else if (type == 1 && spatial)
        w.put(3, 4);  // intra, from the table of spatially scalable I pictures
      else if (type == 1 || type == 4)
        w.put(1, 1);
      else
        w.put(3, 5);  // intra in P and B pictures
      for (int b = 0; b < 6; b++) {
        if (b < 4) {
          dc(true, (level - 128) - *pred);
          *pred = level - 128;
        } else {
          dc(false, 0);
        }
        if (type != 4)
          w.put(2, 2);  // end_of_block
      }
      if (type == 4)
        w.put(1, 1);  // end_of_macroblock
    }
  }
  // An MPEG-2 P frame picture of an interlaced 32x32 sequence in which every
  // macroblock is forward predicted, not coded, with a zero vector and the
  // given frame_motion_type (2 frame, 1 field; 0 is reserved).
  void p_picture(int motion_type) {
    w.code(0x100).put(0, 10).put(2, 3).put(0xFFFF, 16).put(0, 1).put(7, 3).put(0, 1);
    w.code(0x1B5).put(8, 4).put(0x11FF, 16).put(0, 2).put(3, 2).put(1, 1);
    w.put(0, 1);  // frame_pred_frame_dct 0: motion_type is coded
    w.put(0, 6).put(0, 1).put(0, 1);
    for (int row = 0; row < 2; row++) {
      w.code(0x101 + row).put(1, 5).put(0, 1);
      for (int mb = 0; mb < 2; mb++) {
        w.put(1, 1).put(1, 3).put(motion_type, 2);  // increment 1, MC not coded
        const int vectors = motion_type == 1 ? 2 : 1;
        for (int v = 0; v < vectors; v++) {
          if (motion_type == 1)
            w.put(0, 1);  // field select
          w.put(1, 1).put(1, 1);  // zero motion codes
        }
      }
    }
  }
  // A group of pictures header (time code 0).
  void gop(bool closed) { w.code(0x1B8).put(0, 25).put(closed ? 1 : 0, 1).put(0, 1); }
  // A picture whose slices hold random bytes (never a start code).
  void garbage_picture(int type, unsigned seed) {
    w.code(0x100).put(0, 10).put(type, 3).put(0xFFFF, 16).put(0, 1);
    if (mpeg2)
      w.code(0x1B5).put(8, 4).put(0xFFFF, 16).put(0, 2).put(3, 2).put(1, 1).put(1, 1).put(0, 6)
          .put(progressive ? 1 : 0, 1).put(0, 1);
    for (int row = 0; row < (height + 15) / 16; row++) {
      w.code(0x101 + row);
      for (int i = 0; i < 40; i++) {
        seed = seed * 1103515245u + 12345u;
        w.put(1 + (seed >> 16) % 255, 8);
      }
    }
  }
  // Flips one bit of the last picture start code written (00 00 01 00 reads
  // 00 00 03 00), so that the picture's header is lost and its slices are
  // met outside any picture.
  void lose_last_picture_start_code() {
    for (size_t i = w.bytes.size() - 4; i-- > 0;)
      if (w.bytes[i] == 0 && w.bytes[i + 1] == 0 && w.bytes[i + 2] == 1 && w.bytes[i + 3] == 0) {
        w.bytes[i + 2] = 3;
        return;
      }
  }
  std::vector<uint8_t> end() {
    w.code(0x1B7);
    return w.bytes;
  }
};

// Opens a stream, collects the luma plane of every output frame and the
// result of every call up to the first 0.
struct Played {
  int opened = 0;
  std::vector<int> results;
  std::vector<std::vector<unsigned char>> luma;
  std::vector<unsigned char> last_rgb;  // the RGB frame after the last call
  std::string messages;
  int damaged = -1;  // DamagedMPEGPictures at the end
  // The picture format each output frame went out in: size, chroma format
  // and progressive_sequence.
  std::vector<std::vector<int>> formats;
};

void keep_luma(const FramePlanes *frame, DecoderState *st, void *user) {
  Played *p = (Played *)user;
  p->luma.emplace_back((*frame)[0], (*frame)[0] + st->coded_width * st->coded_height);
  p->formats.push_back(
      {st->horizontal_size, st->vertical_size, st->chroma_format, st->progressive_sequence});
}

Played play(const std::vector<uint8_t> &bytes, int max_calls = 20) {
  Played p;
  TempFile file(bytes);
  MPEGImageInfo info;
  testing::internal::CaptureStderr();
  p.opened = OpenMPEG(file.path.c_str(), &info);
  if (p.opened) {
    _mpeg2_set_output_hook(keep_luma, &p);
    unsigned char *pixels;
    for (int k = 0; k < max_calls; k++) {
      p.results.push_back(GetMPEGFrame(&info, &pixels));
      if (p.results.back() == 0)
        break;
      p.last_rgb.assign(pixels, pixels + info.Size);
    }
    _mpeg2_set_output_hook(nullptr, nullptr);
    p.damaged = DamagedMPEGPictures(&info);
    CloseMPEG(&info);
  }
  p.messages = testing::internal::GetCapturedStderr();
  return p;
}

// The level of every output frame: its first luma sample.
std::vector<int> levels_of(const Played &p) {
  std::vector<int> levels;
  for (const std::vector<unsigned char> &luma : p.luma)
    levels.push_back(luma[0]);
  return levels;
}

// Whether a luma plane of a 32-wide frame is uniform per field: even rows
// top, odd rows bottom.
bool fields_are(const std::vector<unsigned char> &luma, int top, int bottom) {
  for (size_t i = 0; i < luma.size(); i++)
    if (luma[i] != ((i / 32) % 2 == 0 ? top : bottom))
      return false;
  return true;
}

// ---------------------------------------------------------------------------

TEST(Lifecycle, OpenDescribesTheImageAndPlaysToTheEnd) {
  MPEGImageInfo info;
  ASSERT_EQ(OpenMPEG((kStreams + "mpeg1.m1v").c_str(), &info), 1);
  EXPECT_EQ(info.Width, 128);
  EXPECT_EQ(info.Height, 96);
  EXPECT_EQ(info.Depth, 24);
  EXPECT_EQ(info.PixelSize, 24);
  EXPECT_EQ(info.Size, 128 * 96 * 3);
  EXPECT_EQ(info.BitMapPad, 0);
  EXPECT_EQ(info.Decoder->matrix_coefficients, 5);
  unsigned char *first = nullptr, *pixels = nullptr;
  for (int k = 1; k <= 12; k++) {
    ASSERT_EQ(GetMPEGFrame(&info, &pixels), k);
    if (k == 1)
      first = pixels;
    EXPECT_EQ(pixels, first);
  }
  pixels = nullptr;
  EXPECT_EQ(GetMPEGFrame(&info, &pixels), 0);
  EXPECT_EQ(pixels, nullptr) << "the end leaves the pointer alone";
  EXPECT_EQ(GetMPEGFrame(&info, &pixels), 0);
  CloseMPEG(&info);
  EXPECT_EQ(info.Decoder, nullptr);
  EXPECT_EQ(info.Width, 128) << "close keeps the description";
}

// Every pass after a rewind gives the same frames through the same buffers,
// and neither memory nor descriptors are added by rewinding.
TEST(Lifecycle, RewindReplaysWithTheSameBuffers) {
  const int fds = open_descriptors();
  MPEGImageInfo info;
  ASSERT_EQ(OpenMPEG((kStreams + "bframes.m2v").c_str(), &info), 1);
  DecoderState *st = info.Decoder;
  unsigned char *stores[3] = {st->frame_store[0], st->frame_store[1], st->frame_store[2]};
  unsigned char *const rgb = st->RGB_dither, *const idx = st->dithered_image;
  std::vector<std::vector<unsigned char>> first_pass;
  unsigned char *pixels;
  while (GetMPEGFrame(&info, &pixels) > 0)
    first_pass.emplace_back(pixels, pixels + info.Size);
  ASSERT_EQ(first_pass.size(), 12u);
  for (int pass = 0; pass < 40; pass++) {
    ASSERT_EQ(RewindMPEG(&info), 1);
    ASSERT_EQ(info.Decoder, st);
    size_t k = 0;
    int r;
    while ((r = GetMPEGFrame(&info, &pixels)) > 0) {
      ASSERT_EQ(r, (int)k + 1);
      ASSERT_EQ(pixels, rgb);
      if (pass == 0 || pass == 39) {
        ASSERT_TRUE(std::equal(pixels, pixels + info.Size, first_pass[k].begin())) << k;
      }
      k++;
    }
    ASSERT_EQ(k, first_pass.size());
    for (int cc = 0; cc < 3; cc++)
      ASSERT_EQ(st->frame_store[cc], stores[cc]);
    ASSERT_EQ(st->dithered_image, idx);
    ASSERT_EQ(open_descriptors(), fds + 1);
  }
  // Rewinding in mid-stream starts again from the first frame too.
  ASSERT_EQ(GetMPEGFrame(&info, &pixels), 0);
  ASSERT_EQ(RewindMPEG(&info), 1);
  ASSERT_EQ(GetMPEGFrame(&info, &pixels), 1);
  ASSERT_EQ(RewindMPEG(&info), 1);
  ASSERT_EQ(GetMPEGFrame(&info, &pixels), 1);
  ASSERT_TRUE(std::equal(pixels, pixels + info.Size, first_pass[0].begin()));
  CloseMPEG(&info);
  EXPECT_EQ(open_descriptors(), fds);
}

// A stream read from a FIFO whose writer pauses between small pieces plays
// all its frames, the same as from the file.
TEST(Lifecycle, PausingPipeWriterLosesNoFrames) {
  const std::vector<uint8_t> bytes = read_bytes(kStreams + "bframes.m2v");
  ASSERT_FALSE(bytes.empty());
  char dir[] = "/tmp/mpeg2_fifo_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/stream";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A reader that stops early must fail the test, not end it by SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    for (size_t off = 0; fd >= 0 && off < bytes.size(); off += 700) {
      const size_t n = std::min<size_t>(700, bytes.size() - off);
      if (write(fd, bytes.data() + off, n) != (ssize_t)n)
        break;
      usleep(1000);
    }
    if (fd >= 0)
      close(fd);
  });
  MPEGImageInfo info;
  int opened = OpenMPEG(fifo.c_str(), &info), frames = 0;
  if (opened) {
    unsigned char *pixels;
    while (GetMPEGFrame(&info, &pixels) > 0)
      frames++;
    CloseMPEG(&info);
  }
  writer.join();
  unlink(fifo.c_str());
  rmdir(dir);
  ASSERT_EQ(opened, 1);
  EXPECT_EQ(frames, 12);
}

// Pictures up to 1920x1152 (the largest any MPEG-2 level allows) open; a
// larger size, in either direction or by the size extension bits, is refused
// at open with a message naming the limit, before anything the size of the
// headers' wish is allocated.
TEST(Lifecycle, PictureSizeLimit) {
  struct {
    int width, height;
    bool mpeg2;
    int chroma_format;
    bool opens;
  } cases[] = {
      {1920, 1152, true, 3, true},   {1920, 1152, false, 1, true},
      {1921, 1152, true, 1, false},  {1920, 1153, true, 1, false},
      {4095, 4095, false, 1, false}, {16383, 16383, true, 3, false},
  };
  for (const auto &c : cases) {
    StreamWriter s;
    s.sequence(c.width, c.height, c.mpeg2, true, c.chroma_format);
    if (c.opens) {
      s.picture(1, 90);
    } else {
      // Ten empty pictures: nothing needs more than the picture headers (and
      // their coding extensions).
      for (int k = 0; k < 10; k++) {
        s.w.code(0x100).put(0, 10).put(1, 3).put(0xFFFF, 16).put(0, 1);
        if (c.mpeg2)
          s.w.code(0x1B5).put(8, 4).put(0xFFFF, 16).put(0, 2).put(3, 2).put(1, 1).put(1, 1)
              .put(0, 6).put(1, 1).put(0, 1);
      }
    }
    TempFile file(s.end());
    MPEGImageInfo info;
    testing::internal::CaptureStderr();
    const int opened = OpenMPEG(file.path.c_str(), &info);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened, c.opens ? 1 : 0) << c.width << "x" << c.height;
    if (opened) {
      EXPECT_EQ(info.Width, c.width);
      EXPECT_EQ(info.Height, c.height);
      CloseMPEG(&info);
    } else {
      const std::string want = "picture size " + std::to_string(c.width) + "x" +
                               std::to_string(c.height) + " exceeds the limit of 1920x1152\n";
      EXPECT_EQ(messages, want);
    }
  }
}

// Damage reaches the caller as a count of damaged pictures since the open
// or rewind; damaged pictures are still decoded as far as they go.
struct DamageCase {
  const char *name;
  void (*build)(StreamWriter &s);
  int damaged;
  std::vector<int> results;
  const char *message = "";  // on standard error
  std::vector<int> levels = {};  // luma of every output frame, when given
};

// A sequence of 32x32 I40 P50, then a sequence header of another format (as
// written by change) with two pictures, then the first format again with
// I70 P80.
void format_change_and_back(StreamWriter &s, void (*change)(StreamWriter &s)) {
  s.sequence(32, 32, true, true);
  s.picture(1, 40);
  s.picture(2, 50);
  change(s);
  s.picture(1, 60);
  s.picture(2, 61);
  s.sequence(32, 32, true, true);
  s.picture(1, 70);
  s.picture(2, 80);
}

// The rest of a closed group whose I picture (I40) went before: P50 B10 B20
// P60 B30.
void closed_group_after_its_i_picture(StreamWriter &s) {
  const int pictures[][2] = {{2, 50}, {3, 10}, {3, 20}, {2, 60}, {3, 30}};
  for (const auto &p : pictures)
    s.picture(p[0], p[1]);
}

const DamageCase kDamageCases[] = {
    {"clean", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.picture(1, 40);
       s.picture(1, 60);
     }, 0, {1, 2, 0}},
    {"random slice data", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.garbage_picture(1, 1);
       s.picture(1, 60);
       s.garbage_picture(1, 2);
       s.garbage_picture(1, 3);
     }, 3, {1, 2, 3, 4, 0}},
    {"reserved picture_coding_type 0", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.picture(1, 40);
       s.picture(0, 50);
       s.picture(1, 60);
     }, 1, {1, 2, 0}},
    {"reserved picture_coding_type 5 to 7", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.picture(1, 40);
       s.picture(5, 50);
       s.picture(6, 50);
       s.picture(7, 50);
       s.picture(1, 60);
     }, 3, {1, 2, 0}},
    {"reserved first picture", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.picture(7, 50);
       s.picture(1, 40);
       s.picture(1, 60);
     }, 1, {1, 2, 0}},
    {"motion_type 0", [](StreamWriter &s) {
       s.sequence(32, 32, true, false);
       s.picture(1, 40);
       s.p_picture(0);
     }, 1, {1, 2, 0}, "Invalid motion_type\n"},
    {"motion_type 1 and 2", [](StreamWriter &s) {
       s.sequence(32, 32, true, false);
       s.picture(1, 40);
       s.p_picture(2);
       s.p_picture(1);
     }, 0, {1, 2, 3, 0}},
    {"picture cut short", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.picture(1, 40);
       const size_t before = s.w.bytes.size();
       s.picture(1, 50);
       // Keep the first slice only: the picture ends after one row.
       const size_t second = [&] {
         for (size_t i = before + 8; i + 3 < s.w.bytes.size(); i++)
           if (s.w.bytes[i] == 0 && s.w.bytes[i + 1] == 0 && s.w.bytes[i + 2] == 1 &&
               s.w.bytes[i + 3] == 0x02)
             return i;
         return s.w.bytes.size();
       }();
       s.w.bytes.resize(second);
       s.w.nbits = (int)second * 8;
       s.picture(1, 60);
     }, 1, {1, 2, 3, 0}},
    // A picture whose start code is lost: its slices, met outside any
    // picture, are one damaged picture; the frames around it come out. It
    // is said once: in MPEG-2 by its picture coding extension, met first.
    {"picture start code lost (MPEG-1)", [](StreamWriter &s) {
       s.sequence(32, 32, false, true);
       s.picture(1, 40);
       s.picture(1, 50);
       s.lose_last_picture_start_code();
       s.picture(1, 60);
     }, 1, {1, 2, 0}},
    {"picture start code lost (MPEG-2)", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.picture(1, 40);
       s.picture(1, 50);
       s.lose_last_picture_start_code();
       s.picture(1, 60);
     }, 1, {1, 2, 0}, "Unexpected startcode 000001b5"},
    // Two lost in a row: the slices start again at the top, a second picture.
    {"two picture start codes lost in a row", [](StreamWriter &s) {
       s.sequence(32, 32, false, true);
       s.picture(1, 40);
       for (int k = 0; k < 2; k++) {
         s.picture(1, 50);
         s.lose_last_picture_start_code();
       }
       s.picture(1, 60);
     }, 2, {1, 2, 0}},
    // The first picture's start code lost: the open decodes the next one.
    {"first picture start code lost", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.picture(1, 40);
       s.lose_last_picture_start_code();
       s.picture(1, 50);
       s.picture(1, 60);
     }, 1, {1, 2, 0}},
    // A sequence header that changes the picture format is damage: its
    // pictures are passed over, each counted, until the opened format comes
    // back; every frame goes out whole in the opened format.
    {"picture size changed and back", [](StreamWriter &s) {
       format_change_and_back(s, [](StreamWriter &t) { t.sequence(64, 32, true, true); });
     }, 2, {1, 2, 3, 4, 0}, "changes the picture format", {40, 50, 70, 80}},
    {"smaller picture and back", [](StreamWriter &s) {
       format_change_and_back(s, [](StreamWriter &t) { t.sequence(32, 16, true, true); });
     }, 2, {1, 2, 3, 4, 0}, "changes the picture format", {40, 50, 70, 80}},
    {"reserved chroma format and back", [](StreamWriter &s) {
       format_change_and_back(s, [](StreamWriter &t) { t.sequence(32, 32, true, true, 0); });
     }, 2, {1, 2, 3, 4, 0}, "changes the picture format", {40, 50, 70, 80}},
    {"progressive_sequence changed and back", [](StreamWriter &s) {
       format_change_and_back(s, [](StreamWriter &t) { t.sequence(32, 32, true, false); });
     }, 2, {1, 2, 3, 4, 0}, "changes the picture format", {40, 50, 70, 80}},
    // The B picture after the returning I picture (an open group) would
    // predict from the P picture passed over: it is not shown.
    {"format changed and back into an open group", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.picture(1, 40);
       s.picture(2, 50);
       s.sequence(64, 32, true, true);
       s.picture(1, 60);
       s.picture(2, 61);
       s.sequence(32, 32, true, true);
       s.picture(1, 70);
       s.picture(3, 65);
       s.picture(2, 80);
     }, 2, {1, 2, 3, 4, 0}, "changes the picture format", {40, 50, 70, 80}},
    // No return: the rest of the stream is passed over; the last frame
    // decoded still goes out, in the opened format.
    {"chroma format changed to the end", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.picture(1, 40);
       s.picture(2, 50);
       s.sequence(32, 32, true, true, 2);
       s.picture(1, 60);
     }, 1, {1, 2, 0}, "changes the picture format", {40, 50}},
    // A changed header with no picture after it counts once.
    {"smaller picture just before the end", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.picture(1, 40);
       s.picture(2, 50);
       s.sequence(16, 16, true, true);
     }, 1, {1, 2, 0}, "changes the picture format", {40, 50}},
    {"quantiser_scale_code 0 in a slice", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.picture(1, 40);
       s.zero_quant_row = 0;
       s.picture(1, 50);
       s.zero_quant_row = -1;
       s.picture(1, 60);
     }, 1, {1, 2, 3, 0}, "Invalid quantiser_scale_code 0\n"},
    {"quantiser_scale_code 0 in an MPEG-1 macroblock", [](StreamWriter &s) {
       s.sequence(32, 32, false, true);
       s.picture(1, 40);
       s.zero_quant_row = 1;
       s.zero_quant_in_macroblock = true;
       s.picture(1, 50);
     }, 1, {1, 2, 0}, "Invalid quantiser_scale_code 0\n"},
    // Slices whose vertical position lies below the picture (the sequence
    // header declares 32 lines, the pictures have 48): each picture counts
    // once and is said once; the rows within the picture are decoded.
    {"slices below the picture", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.height = 48;
       s.picture(1, 40);
       s.picture(2, 50);
       s.height = 80;
       s.picture(1, 60);
     }, 3, {1, 2, 3, 0}, "slice at vertical position 3 lies below the picture: passed over\n",
     {40, 50, 60}},
    {"slices below the picture (MPEG-1)", [](StreamWriter &s) {
       s.sequence(32, 32, false, true);
       s.height = 48;
       s.picture(1, 40);
     }, 1, {1, 0}, "slice at vertical position 3 lies below the picture", {40}},
    // Each field of a 32-line interlaced frame has one macroblock row.
    {"slices below the field pictures", [](StreamWriter &s) {
       s.sequence(32, 32, true, false);
       s.height = 64;
       s.picture(1, 40, 1);
       s.picture(1, 40, 2);
     }, 2, {1, 0}, "slice at vertical position 2 lies below the picture", {40}},
    // No I picture skips a macroblock, and no MPEG-2 slice leaves its row:
    // what a lost slice start code gives. P pictures may skip, and MPEG-1
    // slices may span rows.
    {"skipped macroblocks in an I picture", [](StreamWriter &s) {
       s.sequence(48, 32, true, true);
       s.picture(1, 40);
       s.skip_second_macroblock = true;
       s.picture(1, 50);
       s.skip_second_macroblock = false;
       s.picture(1, 60);
     }, 1, {1, 2, 3, 0}, "Skipped macroblocks in an I picture\n"},
    {"skipped macroblocks in an MPEG-1 I picture", [](StreamWriter &s) {
       s.sequence(48, 32, false, true);
       s.skip_second_macroblock = true;
       s.picture(1, 50);
     }, 1, {1, 0}, "Skipped macroblocks in an I picture\n"},
    {"skipped macroblocks in a P picture", [](StreamWriter &s) {
       s.sequence(48, 32, true, true);
       s.picture(1, 40);
       s.skip_second_macroblock = true;
       s.picture(2, 50);
     }, 0, {1, 2, 0}},
    // Predicted from the lower layer, a spatially scalable I picture may skip.
    {"skipped macroblocks in a spatially scalable I picture", [](StreamWriter &s) {
       s.sequence(48, 32, true, true);
       s.skip_second_macroblock = true;
       s.picture(1, 50, 3, true);
     }, 0, {1, 0}},
    {"an MPEG-2 slice over two rows", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.picture(1, 40);
       s.one_slice = true;
       s.picture(1, 50);
     }, 1, {1, 2, 0}, "Slice runs past the end of its macroblock row\n"},
    {"an MPEG-1 slice over two rows", [](StreamWriter &s) {
       s.sequence(32, 32, false, true);
       s.one_slice = true;
       s.picture(1, 40);
       s.picture(2, 50);
     }, 0, {1, 2, 0}, "", {40, 50}},
    // An MPEG-1 slice that goes on past the picture's last macroblock.
    {"macroblocks beyond the end of the picture", [](StreamWriter &s) {
       s.sequence(32, 32, false, true);
       s.one_slice = true;
       s.height = 48;
       s.picture(1, 40);
       s.picture(1, 50);
     }, 2, {1, 2, 0}, "", {40, 50}},
    // A slice that starts before the macroblock the slice before it reached
    // (no valid stream has one; a lost slice start code leaves one where the
    // data after it reads as more of the slice before): the picture counts
    // once and shows what the later slice wrote.
    {"a slice over the one before it", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.picture(1, 40);
       s.repeat_row = 0;
       s.extra_level = 45;
       s.picture(1, 50);
       s.repeat_row = -1;
       s.picture(1, 60);
     }, 1, {1, 2, 3, 0}, "slice at macroblock 0 starts before macroblock 2", {40, 45, 60}},
    {"a slice over the one before it (MPEG-1 P picture)", [](StreamWriter &s) {
       s.sequence(32, 32, false, true);
       s.picture(1, 40);
       s.repeat_row = 0;
       s.extra_level = 45;
       s.picture(2, 50);
     }, 1, {1, 2, 0}, "slice at macroblock 0 starts before macroblock 2", {40, 45}},
    // An MPEG-1 slice that runs past the picture's last macroblock (the
    // sequence header says 32 lines, the slice holds 48) is given up there;
    // the slices after it are the picture's own: the one inside is decoded
    // over what the slice before wrote, the one below is passed over.
    {"slices after one that ran past the picture", [](StreamWriter &s) {
       s.sequence(32, 32, false, true);
       s.one_slice = true;
       s.height = 48;
       s.extra_rows = {1, 2};
       s.extra_level = 70;
       s.picture(1, 40);
       s.picture(2, 50);
     }, 2, {1, 2, 0}, "slice at vertical position 3 lies below the picture", {40, 50}},
    // The slices of a picture whose start code was lost still make a lost
    // picture after one whose slice ran past its end.
    {"picture start code lost after a slice that ran past the picture", [](StreamWriter &s) {
       s.sequence(32, 32, false, true);
       s.one_slice = true;
       s.height = 48;
       s.picture(1, 40);
       s.one_slice = false;
       s.height = 32;
       s.picture(1, 50);
       s.lose_last_picture_start_code();
       s.picture(1, 60);
     }, 2, {1, 2, 0}, "Unexpected startcode 00000101", {40, 60}},
    // An MPEG-2 picture without its picture coding extension is decoded with
    // the values of the one before it.
    {"picture coding extension lost", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.picture(1, 40);
       s.no_coding_extension = true;
       s.picture(1, 50);
       s.no_coding_extension = false;
       s.picture(1, 60);
     }, 1, {1, 2, 3, 0}, "picture without a picture coding extension", {40, 50, 60}},
    // The first reference picture of a closed group lost or passed over: the
    // P picture after it is decoded, but the B pictures that lean on the
    // lost one are not shown (display order I40 B10 B20 P50 B30 P60).
    {"closed group's I picture of a reserved type", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.gop(true);
       s.picture(5, 40);
       closed_group_after_its_i_picture(s);
     }, 1, {1, 2, 3, 0}, "reserved picture_coding_type 5", {50, 30, 60}},
    {"closed group's I picture without a coding extension, none before it", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.gop(true);
       s.no_coding_extension = true;
       s.picture(1, 40);
       s.no_coding_extension = false;
       closed_group_after_its_i_picture(s);
     }, 1, {1, 2, 3, 0}, "picture passed over", {50, 30, 60}},
    {"closed group's I picture start code lost", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.gop(true);
       s.picture(1, 40);
       s.lose_last_picture_start_code();
       closed_group_after_its_i_picture(s);
     }, 1, {1, 2, 3, 0}, "Unexpected startcode 00000101", {50, 30, 60}},
    {"second closed group's I picture of a reserved type", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.gop(true);
       s.picture(1, 70);
       s.picture(2, 80);
       s.gop(true);
       s.picture(6, 40);
       closed_group_after_its_i_picture(s);
     }, 1, {1, 2, 3, 4, 5, 0}, "reserved picture_coding_type 6", {70, 80, 50, 30, 60}},
    {"second closed group's I picture start code lost", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.gop(true);
       s.picture(1, 70);
       s.picture(2, 80);
       s.gop(true);
       s.picture(1, 40);
       s.lose_last_picture_start_code();
       closed_group_after_its_i_picture(s);
     }, 1, {1, 2, 3, 4, 5, 0}, "Unexpected startcode 00000101", {70, 80, 50, 30, 60}},
    // The I frame of a closed group is dropped: its second field is lost.
    {"closed group's I frame without its second field", [](StreamWriter &s) {
       s.sequence(32, 32, true, false);
       s.gop(true);
       s.picture(1, 40, 1);
       s.picture(1, 40, 2);
       s.lose_last_picture_start_code();
       closed_group_after_its_i_picture(s);
     }, 2, {1, 2, 3, 0}, "Unexpected startcode 000001b5", {50, 30, 60}},
    // A start code that no slice, header or sequence end has (a stray one)
    // between the slices of a picture is said and passed over; the slices
    // after it continue the picture, which counts once.
    {"a stray start code between the slices of a picture", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.picture(1, 40);
       s.stray_slices = {1};
       s.picture(1, 50);
       s.stray_slices = {};
       s.picture(1, 60);
     }, 1, {1, 2, 3, 0}, "Unexpected startcode 000001c0", {40, 50, 60}},
    {"stray start codes before every slice of MPEG-1 pictures", [](StreamWriter &s) {
       s.sequence(32, 48, false, true);
       s.stray_slices = {0, 1, 2};
       s.stray_codes = {0x1B4, 0x1B0, 0x1B2};
       s.picture(1, 40);
       s.picture(2, 50);
       s.picture(3, 45);
     }, 3, {1, 2, 3, 0}, "Unexpected startcode 000001b2", {40, 45, 50}},
    {"an extension start code between the slices of a B picture", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.picture(1, 40);
       s.picture(2, 50);
       s.stray_slices = {1};
       s.stray_codes = {0x1B5};
       s.picture(3, 45);
     }, 1, {1, 2, 3, 0}, "Unexpected startcode 000001b5", {40, 45, 50}},
    // A B picture that is not shown, and a picture passed over, keep the
    // slices after a stray start code that continue them; a slice after one
    // that starts again starts a lost picture.
    {"a stray start code in a B picture that is not shown", [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.gop(false);
       s.picture(1, 40);
       s.stray_slices = {1};
       s.picture(3, 10);
       s.stray_slices = {};
       s.picture(2, 50);
       s.picture(3, 30);
       s.picture(2, 60);
     }, 1, {1, 2, 3, 4, 0}, "Unexpected startcode 000001c0", {40, 30, 50, 60}},
    // The picture start code of I60 is lost too, and a stray start code
    // stands before its first slice.
    {"stray start codes in a picture passed over", [](StreamWriter &s) {
       s.sequence(32, 48, false, true);
       s.picture(1, 40);
       s.stray_slices = {2};
       s.picture(7, 50);
       s.stray_slices = {0};
       s.picture(1, 60);
       s.lose_last_picture_start_code();
       s.stray_slices = {};
       s.picture(1, 70);
     }, 2, {1, 2, 0}, "Unexpected startcode 000001c0", {40, 70}},
    {"a stray start code between the slices of a lost picture", [](StreamWriter &s) {
       s.sequence(32, 48, false, true);
       s.picture(1, 40);
       s.stray_slices = {1, 2};
       s.picture(1, 50);
       s.lose_last_picture_start_code();
       s.stray_slices = {};
       s.picture(1, 60);
     }, 1, {1, 2, 0}, "Unexpected startcode 000001c0", {40, 60}},
    // A slice after a stray start code that starts at or before the slice
    // before it still starts another lost picture (here the picture is cut
    // short by it: its last two rows show the picture before it).
    {"a slice after a stray start code over the slice before it", [](StreamWriter &s) {
       s.sequence(32, 48, false, true);
       s.picture(1, 40);
       s.repeat_row = 0;
       s.extra_level = 45;
       s.stray_slices = {1};
       s.picture(1, 50);
       s.repeat_row = -1;
       s.stray_slices = {};
       s.picture(1, 60);
     }, 2, {1, 2, 3, 0}, "Unexpected startcode 00000101", {40, 50, 60}},
    // The slices of a picture passed over are its own as long as they come
    // in order: a slice that starts at or before the one before it starts a
    // lost picture, even with no stray start code before it (in MPEG-1 no
    // picture coding extension stands between). Here P50 (its start code
    // lost) follows B10, which is not shown: B35 leans on it.
    {"picture start code lost after a B picture that is not shown", [](StreamWriter &s) {
       s.sequence(32, 32, false, true);
       s.gop(false);
       s.picture(1, 40);
       s.picture(3, 10);
       s.picture(2, 50);
       s.lose_last_picture_start_code();
       s.picture(3, 30);
       s.picture(2, 60);
       s.picture(3, 35);
     }, 1, {1, 2, 0}, "Unexpected startcode 00000101", {40, 60}},
    // A sequence extension (damage in an MPEG-1 stream) that changes the
    // chroma format: the MPEG-1 pictures after it have no picture coding
    // extension and none came before, so each is passed over and counted;
    // the change counts with them, not once more at the end.
    {"sequence extension in an MPEG-1 stream", [](StreamWriter &s) {
       s.sequence(32, 32, false, true);
       s.picture(1, 40);
       s.picture(2, 50);
       s.gop(false);
       s.w.code(0x1B5).put(1, 4).put(0x48, 8).put(1, 1).put(2, 2).put(0, 4).put(0, 12);
       s.w.put(1, 1).put(0, 8).put(0, 1).put(0, 2).put(0, 5);
       s.picture(1, 60);
       s.picture(2, 70);
     }, 2, {1, 2, 0}, "changes the picture format", {40, 50}},
};

TEST(Lifecycle, DamagedPicturesAreCounted) {
  for (const DamageCase &c : kDamageCases) {
    StreamWriter s;
    c.build(s);
    const Played p = play(s.end());
    ASSERT_EQ(p.opened, 1) << c.name;
    EXPECT_EQ(p.damaged, c.damaged) << c.name << ": " << p.messages;
    EXPECT_EQ(p.results, c.results) << c.name;
    EXPECT_NE(p.messages.find(c.message), std::string::npos) << c.name << ": " << p.messages;
    if (!c.levels.empty()) {
      EXPECT_EQ(levels_of(p), c.levels) << c.name;
    }
    for (size_t k = 0; k < p.formats.size(); k++)
      EXPECT_EQ(p.formats[k], p.formats[0]) << c.name << ": frame " << k;
  }
}

const DamageCase *damage_case(const char *name) {
  const DamageCase *d = std::find_if(std::begin(kDamageCases), std::end(kDamageCases),
                                     [&](const DamageCase &k) { return !strcmp(k.name, name); });
  return d == std::end(kDamageCases) ? nullptr : d;
}

// A forbidden quantiser_scale_code loses its own slice only: decoding
// resumes at the next slice, whose row has the picture's level.
TEST(Lifecycle, ZeroQuantiserScaleLosesOnlyItsSlice) {
  struct {
    const char *name;
    int good_row;
  } cases[] = {{"quantiser_scale_code 0 in a slice", 1},
               {"quantiser_scale_code 0 in an MPEG-1 macroblock", 0}};
  for (const auto &c : cases) {
    const DamageCase *d = damage_case(c.name);
    ASSERT_NE(d, nullptr) << c.name;
    StreamWriter s;
    d->build(s);
    const Played p = play(s.end());
    ASSERT_GE(p.luma.size(), 2u) << c.name;
    for (int i = 32 * 16 * c.good_row; i < 32 * 16 * (c.good_row + 1); i++)
      ASSERT_EQ(p.luma[1][i], 50) << c.name << ", sample " << i;
  }
}

// Damage that is said once per picture: a slice over the one before it, and
// the slices after one that ran past the picture's end, which are the
// picture's own (the one inside decoded, rows 16 to 31 at level 70, the one
// below passed over), none met outside the picture.
TEST(Lifecycle, SliceDamageIsSaidOncePerPicture) {
  struct {
    const char *name, *message;
    std::vector<int> second_rows;  // the level of rows 16 to 31 in each frame
  } cases[] = {
      {"a slice over the one before it", "starts before macroblock", {40, 50, 60}},
      {"slices after one that ran past the picture", "lies below the picture", {70, 70}},
  };
  for (const auto &c : cases) {
    const DamageCase *d = damage_case(c.name);
    ASSERT_NE(d, nullptr) << c.name;
    StreamWriter s;
    d->build(s);
    const Played p = play(s.end());
    size_t said = 0;
    for (size_t at = 0; (at = p.messages.find(c.message, at)) != std::string::npos; at++)
      said++;
    EXPECT_EQ(said, (size_t)d->damaged) << c.name << ": " << p.messages;
    EXPECT_EQ(p.messages.find("Unexpected startcode"), std::string::npos) << c.name;
    ASSERT_EQ(p.luma.size(), c.second_rows.size()) << c.name;
    for (size_t k = 0; k < p.luma.size(); k++)
      for (int i = 32 * 16; i < 32 * 32; i++)
        ASSERT_EQ(p.luma[k][i], c.second_rows[k]) << c.name << ", frame " << k << ", sample " << i;
  }
}

// Stray start codes between slices: each is said once, and every row of
// every frame shows the picture that the row's slice belongs to (the slices
// after a stray start code that continue a picture are its own).
TEST(Lifecycle, StrayStartCodesAreSaidOnceAndPassedOver) {
  struct {
    const char *name;
    size_t said;                         // "Unexpected startcode" messages
    std::vector<std::vector<int>> rows;  // the level of each macroblock row of each frame
  } cases[] = {
      {"a stray start code between the slices of a picture", 1, {{40, 40}, {50, 50}, {60, 60}}},
      {"stray start codes before every slice of MPEG-1 pictures", 27,
       {{40, 40, 40}, {45, 45, 45}, {50, 50, 50}}},
      {"an extension start code between the slices of a B picture", 1,
       {{40, 40}, {45, 45}, {50, 50}}},
      {"a stray start code in a B picture that is not shown", 1,
       {{40, 40}, {30, 30}, {50, 50}, {60, 60}}},
      {"stray start codes in a picture passed over", 3, {{40, 40, 40}, {70, 70, 70}}},
      {"a stray start code between the slices of a lost picture", 3,
       {{40, 40, 40}, {60, 60, 60}}},
      {"a slice after a stray start code over the slice before it", 2,
       {{40, 40, 40}, {50, 40, 40}, {60, 60, 60}}},
  };
  for (const auto &c : cases) {
    const DamageCase *d = damage_case(c.name);
    ASSERT_NE(d, nullptr) << c.name;
    StreamWriter s;
    d->build(s);
    const Played p = play(s.end());
    size_t said = 0;
    for (size_t at = 0; (at = p.messages.find("Unexpected startcode", at)) != std::string::npos;
         at++)
      said++;
    EXPECT_EQ(said, c.said) << c.name << ": " << p.messages;
    ASSERT_EQ(p.luma.size(), c.rows.size()) << c.name;
    for (size_t k = 0; k < p.luma.size(); k++)
      for (size_t i = 0; i < p.luma[k].size(); i++)
        ASSERT_EQ(p.luma[k][i], c.rows[k].at(i / (32 * 16)))
            << c.name << ", frame " << k << ", sample " << i;
  }
}

// A reserved picture type leaves the frames around it as they are: the frame
// before it and the one after come out, nothing in between.
TEST(Lifecycle, ReservedPictureTypeIsPassedOver) {
  StreamWriter s;
  kDamageCases[2].build(s);
  const Played p = play(s.end());
  ASSERT_EQ(p.luma.size(), 2u);
  EXPECT_EQ(p.luma[0][0], 40);
  EXPECT_EQ(p.luma[1][0], 60);
  EXPECT_NE(p.messages.find("reserved picture_coding_type 0: picture skipped\n"),
            std::string::npos)
      << p.messages;
}

// The count covers the pass since the last open or rewind: every pass of a
// damaged stream counts the same.
TEST(Lifecycle, RewindStartsTheDamageCountAgain) {
  StreamWriter s;
  kDamageCases[1].build(s);
  TempFile file(s.end());
  MPEGImageInfo info;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  ASSERT_EQ(OpenMPEG(file.path.c_str(), &info), 1);
  unsigned char *pixels;
  for (int pass = 0; pass < 3; pass++) {
    while (GetMPEGFrame(&info, &pixels) > 0) {
    }
    EXPECT_EQ(DamagedMPEGPictures(&info), 3) << "pass " << pass;
    ASSERT_EQ(RewindMPEG(&info), 1);
    EXPECT_EQ(DamagedMPEGPictures(&info), 1) << "the first picture, decoded by the rewind";
  }
  CloseMPEG(&info);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(DamagedMPEGPictures(&info), 0);
}

// mpeg_dump writes every frame of a damaged stream, then names the damage and
// exits with status 3; a clean stream exits with 0.
TEST(Lifecycle, DumpExitStatusReportsDamage) {
  struct {
    int index;
    int status;
    const char *message;
    size_t frames;
  } cases[] = {{0, 0, "", 2}, {1, 3, "mpeg_dump: 3 damaged pictures\n", 4},
               {2, 3, "mpeg_dump: 1 damaged picture\n", 2},
               {8, 3, "mpeg_dump: 1 damaged picture\n", 2},
               {13, 3, "mpeg_dump: 2 damaged pictures\n", 4},
               {18, 3, "mpeg_dump: 1 damaged picture\n", 2},
               {21, 3, "mpeg_dump: 3 damaged pictures\n", 3}};
  for (const auto &c : cases) {
    StreamWriter s;
    kDamageCases[c.index].build(s);
    TempFile file(s.end());
    const std::string yuv = file.path + ".yuv", err = file.path + ".err";
    const std::string cmd = std::string(QOS_BIN_DIR) + "/mpeg_dump --yuv " + yuv + " " +
                            file.path + " >/dev/null 2>" + err;
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << cmd;
    EXPECT_EQ(WEXITSTATUS(rc), c.status) << kDamageCases[c.index].name;
    const std::string messages = [&] {
      std::ifstream in(err);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    }();
    if (c.status == 0)
      EXPECT_EQ(messages, "");
    else
      EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    EXPECT_EQ(read_bytes(yuv).size(), c.frames * 32 * 32 * 3 / 2) << kDamageCases[c.index].name;
    unlink(yuv.c_str());
    unlink(err.c_str());
  }
}

struct FailedOpenCase {
  const char *name;
  std::vector<uint8_t> bytes;
};

// Opens that fail keep nothing: no state, no descriptor; the other entry
// points then do nothing.
TEST(Lifecycle, FailedOpensLeaveNothingBehind) {
  StreamWriter headers_only;
  headers_only.sequence(32, 32, true, true);
  StreamWriter chroma0;
  chroma0.sequence(32, 32, true, true, 0);
  chroma0.picture(1, 100);
  const std::vector<FailedOpenCase> cases = {
      {"empty file", {}},
      {"garbage", std::vector<uint8_t>(5000, 0x5A)},
      {"headers and no picture", headers_only.end()},
      {"reserved chroma_format", chroma0.end()},
  };
  const int fds = open_descriptors();
  for (const FailedOpenCase &c : cases) {
    TempFile file(c.bytes);
    MPEGImageInfo info;
    info.Width = 77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenMPEG(file.path.c_str(), &info), 0) << c.name;
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(info.Decoder, nullptr) << c.name;
    EXPECT_EQ(info.Width, 0) << c.name;
    EXPECT_EQ(open_descriptors(), fds) << c.name;
    unsigned char *pixels = nullptr;
    EXPECT_EQ(GetMPEGFrame(&info, &pixels), 0);
    EXPECT_EQ(RewindMPEG(&info), 0);
    CloseMPEG(&info);
    if (std::string(c.name) == "reserved chroma_format") {
      EXPECT_NE(messages.find("unsupported chroma_format 0"), std::string::npos) << messages;
    }
  }
  MPEGImageInfo info;
  EXPECT_EQ(OpenMPEG("/nonexistent/stream.m2v", &info), 0);
  EXPECT_EQ(info.Decoder, nullptr);
  EXPECT_EQ(open_descriptors(), fds);
}

// InitMPEG reads from byte 0 of the caller's descriptor; a failure leaves
// that descriptor open for the caller, a close closes it.
TEST(Lifecycle, InitOnAnOpenDescriptor) {
  const int fd = open((kStreams + "progressive420.m2v").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  lseek(fd, 1000, SEEK_SET);
  MPEGImageInfo info;
  ASSERT_EQ(InitMPEG(fd, &info), 1);
  unsigned char *pixels;
  EXPECT_EQ(GetMPEGFrame(&info, &pixels), 1);
  CloseMPEG(&info);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed with the stream";

  TempFile empty({});
  const int fd2 = open(empty.path.c_str(), O_RDONLY);
  EXPECT_EQ(InitMPEG(fd2, &info), 0);
  EXPECT_NE(fcntl(fd2, F_GETFD), -1) << "still the caller's";
  close(fd2);
}

// The first picture alone: the first call outputs it at the end of the
// stream; a file without a sequence_end_code ends the same way.
TEST(Lifecycle, OnePictureStream) {
  std::vector<uint8_t> bytes = read_bytes(kStreams + "progressive420.m2v");
  // Cut at the second picture start code.
  int pictures = 0;
  size_t cut = 0;
  for (size_t i = 0; i + 3 < bytes.size(); i++)
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0 &&
        ++pictures == 2) {
      cut = i;
      break;
    }
  ASSERT_GT(cut, 0u);
  bytes.resize(cut);
  const Played unterminated = play(bytes);
  bytes.insert(bytes.end(), {0, 0, 1, 0xB7});
  const Played terminated = play(bytes);
  for (const Played *p : {&unterminated, &terminated}) {
    ASSERT_EQ(p->opened, 1);
    EXPECT_EQ(p->results, (std::vector<int>{1, 0}));
    EXPECT_EQ(p->luma.size(), 1u);
  }
  EXPECT_EQ(unterminated.luma, terminated.luma);
}

// I0 P3 B1 B2 in coded order come out as I0 B1 B2 P3.
TEST(Lifecycle, FramesLeaveInDisplayOrder) {
  StreamWriter s;
  s.sequence(32, 32, true, true);
  s.picture(1, 40);
  s.picture(2, 70);
  s.picture(3, 50);
  s.picture(3, 60);
  s.picture(2, 100);
  s.picture(3, 80);
  const Played p = play(s.end());
  ASSERT_EQ(p.opened, 1);
  EXPECT_EQ(p.results, (std::vector<int>{1, 2, 3, 4, 5, 6, 0}));
  EXPECT_EQ(levels_of(p), (std::vector<int>{40, 50, 60, 70, 80, 100}));
}

// A frame picture followed by a field pair: the first call decodes on to the
// completed frame instead of reporting the end after the first field.
TEST(Lifecycle, FirstCallAfterOpenCompletesAFieldPair) {
  StreamWriter s;
  s.sequence(32, 32, true, false);
  s.picture(1, 50);
  s.picture(2, 100, 1);
  s.picture(2, 110, 2);
  const Played p = play(s.end());
  ASSERT_EQ(p.opened, 1);
  EXPECT_EQ(p.results, (std::vector<int>{1, 2, 0}));
  ASSERT_EQ(p.luma.size(), 2u);
  EXPECT_TRUE(fields_are(p.luma[0], 50, 50));
  EXPECT_TRUE(fields_are(p.luma[1], 100, 110));
}

// A stream that begins with a field pair: the open completes the first frame,
// so the first output is that frame and not an empty store.
TEST(Lifecycle, StreamStartingWithAFieldPair) {
  StreamWriter s;
  s.sequence(32, 32, true, false);
  s.picture(1, 60, 1);
  s.picture(1, 70, 2);
  s.picture(2, 90);
  s.picture(1, 20, 2);
  s.picture(2, 30, 1);
  const std::vector<uint8_t> bytes = s.end();
  const Played p = play(bytes);
  ASSERT_EQ(p.opened, 1);
  // Every call hands out one new frame: the call that meets a later field
  // pair decodes both its fields.
  EXPECT_EQ(p.results, (std::vector<int>{1, 2, 3, 0}));
  ASSERT_EQ(p.luma.size(), 3u);
  EXPECT_TRUE(fields_are(p.luma[0], 60, 70));
  EXPECT_TRUE(fields_are(p.luma[1], 90, 90));
  EXPECT_TRUE(fields_are(p.luma[2], 30, 20)) << "bottom field first";
}

// Fields pair only by opposite parity and a compatible type (I then I or P,
// P then P, B then B); a first field without such a partner is dropped as
// damage, the field after it starts a new frame, and the frames around the
// lone field come out as they were coded. Fields as {type, level, structure}.
struct FieldPairCase {
  const char *name;
  std::vector<std::vector<int>> pictures;
  std::vector<std::pair<int, int>> frames;  // output frames as top and bottom levels
  int damaged;
};

TEST(Lifecycle, LoneFieldsAreDroppedNotMisPaired) {
  const FieldPairCase cases[] = {
      {"a top field lost",
       {{1, 10, 1}, {1, 20, 2}, {1, 30, 1}, {1, 50, 1}, {1, 60, 2}, {1, 70, 1}, {1, 80, 2}},
       {{10, 20}, {50, 60}, {70, 80}}, 1},
      {"a bottom field lost from a bottom-first stream",
       {{1, 20, 2}, {1, 10, 1}, {1, 40, 2}, {1, 60, 2}, {1, 50, 1}},
       {{10, 20}, {50, 60}}, 1},
      {"P first field, I after it",
       {{1, 10, 1}, {1, 20, 2}, {2, 30, 1}, {1, 50, 2}, {1, 60, 1}},
       {{10, 20}, {60, 50}}, 1},
      {"B first field, I after it",
       {{1, 10, 1}, {1, 20, 2}, {1, 30, 1}, {1, 40, 2}, {3, 50, 1}, {1, 60, 2}, {1, 70, 1}},
       {{10, 20}, {30, 40}, {70, 60}}, 1},
      {"frame picture after a lone field",
       {{1, 10, 1}, {1, 20, 2}, {1, 30, 1}, {1, 50, 3}},
       {{10, 20}, {50, 50}}, 1},
      {"I then P, B then B pair",
       {{1, 10, 1}, {2, 20, 2}, {1, 30, 1}, {1, 40, 2}, {3, 50, 1}, {3, 60, 2}},
       {{10, 20}, {50, 60}, {30, 40}}, 0},
  };
  for (const FieldPairCase &c : cases) {
    StreamWriter s;
    s.sequence(32, 32, true, false);
    for (const std::vector<int> &pic : c.pictures)
      s.picture(pic[0], pic[1], pic[2]);
    const Played p = play(s.end());
    ASSERT_EQ(p.opened, 1) << c.name;
    EXPECT_EQ(p.damaged, c.damaged) << c.name;
    ASSERT_EQ(p.luma.size(), c.frames.size()) << c.name;
    for (size_t k = 0; k < c.frames.size(); k++)
      EXPECT_TRUE(fields_are(p.luma[k], c.frames[k].first, c.frames[k].second))
          << c.name << ": frame " << k << " starts " << (int)p.luma[k][0] << ","
          << (int)p.luma[k][32];
  }
}

// A frame of an odd number of macroblock rows (a progressive geometry)
// cannot hold two fields: such field pictures are passed over as damage, and
// no frame is handed out that they alone would have made.
TEST(Lifecycle, FieldPicturesOfAnOddRowCountAreNotShown) {
  StreamWriter s;
  s.sequence(32, 48, true, true);
  s.picture(1, 40);
  s.picture(1, 60, 1);
  s.picture(1, 70, 2);
  s.picture(2, 90);
  const Played p = play(s.end());
  ASSERT_EQ(p.opened, 1);
  EXPECT_EQ(p.results, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(levels_of(p), (std::vector<int>{40, 90}));
  EXPECT_EQ(p.damaged, 2);
}

// A stream that starts inside an open group of pictures: the B pictures
// before the second reference have no forward reference and are not shown;
// in a closed group they predict backward only and are shown. Pictures as
// {type, level}; the frames come out in display order.
TEST(Lifecycle, BPicturesWithoutForwardReferenceAreNotShown) {
  struct {
    const char *name;
    int gop;  // -1 none, else closed_gop
    std::vector<std::pair<int, int>> pictures;
    std::vector<int> frames;
  } cases[] = {
      {"no group header", -1, {{1, 40}, {3, 10}, {3, 20}, {2, 50}, {3, 30}}, {40, 30, 50}},
      {"open group", 0, {{1, 40}, {3, 10}, {3, 20}, {2, 50}, {3, 30}}, {40, 30, 50}},
      {"closed group", 1, {{1, 40}, {3, 10}, {3, 20}, {2, 50}, {3, 30}}, {10, 20, 40, 30, 50}},
      {"B pictures first", 0, {{3, 10}, {3, 20}, {1, 40}, {2, 50}}, {40, 50}},
      {"P picture first", 0, {{2, 60}, {3, 10}, {1, 40}, {3, 30}}, {60, 30, 40}},
  };
  for (const auto &c : cases) {
    StreamWriter s;
    s.sequence(32, 32, true, true);
    if (c.gop >= 0)
      s.gop(c.gop == 1);
    for (const auto &pic : c.pictures)
      s.picture(pic.first, pic.second);
    const Played p = play(s.end());
    ASSERT_EQ(p.opened, 1) << c.name;
    EXPECT_EQ(levels_of(p), c.frames) << c.name;
    std::vector<int> results;
    for (size_t k = 1; k <= c.frames.size(); k++)
      results.push_back((int)k);
    results.push_back(0);
    EXPECT_EQ(p.results, results) << c.name;
    EXPECT_EQ(p.damaged, 0) << c.name;
  }
}

// A stream that starts with a P picture predicts from references never
// decoded; every pass after a rewind gives exactly the frames of the first.
TEST(Lifecycle, RewindReplaysAStreamStartingWithAPPicture) {
  StreamWriter s;
  s.sequence(32, 32, true, false);
  s.p_picture(2);
  s.picture(1, 40);
  s.p_picture(1);
  s.picture(1, 90);
  s.p_picture(2);
  TempFile file(s.end());
  MPEGImageInfo info;
  testing::internal::CaptureStderr();
  ASSERT_EQ(OpenMPEG(file.path.c_str(), &info), 1);
  Played passes[3];
  unsigned char *pixels;
  for (Played &p : passes) {
    _mpeg2_set_output_hook(keep_luma, &p);
    int r;
    while ((r = GetMPEGFrame(&info, &pixels)) > 0) {
      p.results.push_back(r);
      p.last_rgb.insert(p.last_rgb.end(), pixels, pixels + info.Size);
    }
    _mpeg2_set_output_hook(nullptr, nullptr);
    ASSERT_EQ(RewindMPEG(&info), 1);
  }
  CloseMPEG(&info);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(passes[0].luma.size(), 5u);
  for (int k = 1; k < 3; k++) {
    EXPECT_EQ(passes[k].results, passes[0].results) << "pass " << k;
    EXPECT_TRUE(passes[k].luma == passes[0].luma) << "pass " << k;
    EXPECT_TRUE(passes[k].last_rgb == passes[0].last_rgb) << "pass " << k;
  }
}

// A stream that ends in a lone first field: the end reports the incomplete
// frame as damage and still outputs the complete frame before it; a rewind
// starts with a fresh field pair.
TEST(Lifecycle, RewindAfterALoneFirstField) {
  StreamWriter s;
  s.sequence(32, 32, true, false);
  s.picture(1, 60, 1);
  s.picture(1, 70, 2);
  s.picture(2, 90);
  s.picture(2, 10, 1);
  TempFile file(s.end());
  MPEGImageInfo info;
  ASSERT_EQ(OpenMPEG(file.path.c_str(), &info), 1);
  Played p;
  _mpeg2_set_output_hook(keep_luma, &p);
  unsigned char *pixels;
  testing::internal::CaptureStdout();
  for (int pass = 0; pass < 2; pass++) {
    EXPECT_EQ(GetMPEGFrame(&info, &pixels), 1);
    EXPECT_EQ(GetMPEGFrame(&info, &pixels), 2);  // decodes the lone field, meets the end
    EXPECT_EQ(GetMPEGFrame(&info, &pixels), 0);
    EXPECT_EQ(DamagedMPEGPictures(&info), 1);
    ASSERT_EQ(RewindMPEG(&info), 1);
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  _mpeg2_set_output_hook(nullptr, nullptr);
  CloseMPEG(&info);
  EXPECT_NE(printed.find("last frame incomplete, not stored\n"), std::string::npos);
  EXPECT_EQ(printed.find("odd number of field pictures"), std::string::npos) << printed;
  ASSERT_EQ(p.luma.size(), 4u);
  for (int pass = 0; pass < 2; pass++) {
    EXPECT_TRUE(fields_are(p.luma[2 * pass], 60, 70)) << pass;
    EXPECT_TRUE(fields_are(p.luma[2 * pass + 1], 90, 90)) << pass;
  }
}

// MPEG-1 D pictures: DC-only blocks and an end_of_macroblock bit per macroblock.
TEST(Lifecycle, DPicturesDecode) {
  StreamWriter s;
  s.sequence(48, 32, false, true);
  s.picture(4, 30);
  s.picture(4, 200);
  s.picture(4, 128);
  const Played p = play(s.end());
  ASSERT_EQ(p.opened, 1);
  EXPECT_EQ(p.messages, "");
  EXPECT_EQ(p.results, (std::vector<int>{1, 2, 3, 0}));
  const int levels[] = {30, 200, 128};
  ASSERT_EQ(p.luma.size(), 3u);
  for (int k = 0; k < 3; k++)
    for (unsigned char v : p.luma[k])
      ASSERT_EQ(v, levels[k]) << "frame " << k;
}

// Streams the decoder decodes in part: each plays to its end with a clear
// message, and the last frame handed out is the expected picture.
struct PartialCase {
  const char *name;
  void (*build)(StreamWriter &s);
  std::vector<int> results;
  const char *message;
  int last_level;  // luma of the last output frame, -1 when not checked
  // The stream before its change: its last RGB frame must be the same.
  void (*prefix)(StreamWriter &s);
};

void two_pictures(StreamWriter &s) {
  s.sequence(32, 32, true, true);
  s.picture(1, 40);
  s.picture(2, 50);
}

const PartialCase kPartialCases[] = {
    // A sequence header that changes the picture size ends the stream there.
    {"size change",
     [](StreamWriter &s) {
       two_pictures(s);
       s.sequence(64, 32, true, true);
       s.picture(1, 60);
     },
     {1, 2, 0}, "changes the picture format", 50, two_pictures},
    // So does one that changes the chroma format; the last frame still goes
    // out in the format of the buffers.
    {"chroma format change",
     [](StreamWriter &s) {
       two_pictures(s);
       s.sequence(32, 32, true, true, 3);
       s.picture(1, 60);
     },
     {1, 2, 0}, "changes the picture format", 50, two_pictures},
    // A changed format with no picture after it: the stream ends as usual
    // and the last frame still goes out in the format of the buffers.
    {"chroma format change before the end",
     [](StreamWriter &s) {
       two_pictures(s);
       s.sequence(32, 32, true, true, 3);
     },
     {1, 2, 0}, "", 50, two_pictures},
    // matrix_coefficients above 7 is reported and converted as unspecified.
    {"reserved matrix_coefficients",
     [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.display_extension(200);
       s.picture(1, 100);
     },
     {1, 0}, "reserved matrix_coefficients 200", 100, nullptr},
    // Data partitioning: the second partition is never fed, so the pictures'
    // data are passed over (silently for their slices).
    {"data partitioning",
     [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.scalable_extension(0);
       s.picture(1, 100);
       s.picture(2, 120);
     },
     {1, 2, 0}, "data partitioning is not supported", -1, nullptr},
    // A spatial picture extension without the spatial sequence scalable
    // extension: no lower-layer buffers exist, the next picture decodes.
    {"spatial picture without spatial sequence",
     [](StreamWriter &s) {
       s.sequence(32, 32, true, true);
       s.picture(1, 100, 3, true);
       s.picture(1, 120);
     },
     {1, 2, 0}, "decoded without lower layer", 120, nullptr},
};

TEST(Lifecycle, StreamsDecodedInPart) {
  for (const PartialCase &c : kPartialCases) {
    StreamWriter s;
    c.build(s);
    const Played p = play(s.end());
    ASSERT_EQ(p.opened, 1) << c.name;
    EXPECT_EQ(p.results, c.results) << c.name;
    EXPECT_NE(p.messages.find(c.message), std::string::npos) << c.name << ": " << p.messages;
    if (std::string(c.name) == "data partitioning") {
      EXPECT_EQ(p.messages.find("Unexpected startcode"), std::string::npos) << p.messages;
    }
    ASSERT_FALSE(p.luma.empty()) << c.name;
    if (c.last_level >= 0) {
      EXPECT_EQ(p.luma.back()[0], c.last_level) << c.name;
    }
    if (c.prefix != nullptr) {
      StreamWriter before;
      c.prefix(before);
      EXPECT_EQ(p.last_rgb, play(before.end()).last_rgb) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// A rewind leaves the decoder as an open leaves it: on damaged streams of
// every kind the decoder counts, the pass after a rewind at the end and the
// pass after a rewind in mid-stream give the first pass's frames, results,
// damage count and messages.

// Removes the start code number index (from 0) whose last byte is code and,
// for an extension start code, whose identifier is id.
std::vector<uint8_t> without_start_code(std::vector<uint8_t> b, uint8_t code, int id, int index) {
  for (size_t i = 0; i + 4 < b.size(); i++)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == code &&
        (id < 0 || (b[i + 4] >> 4) == id) && index-- == 0) {
      b.erase(b.begin() + (long)i, b.begin() + (long)i + 4);
      return b;
    }
  ADD_FAILURE() << "no such start code";
  return b;
}

// Removes the picture coding extension's start code of the first picture.
std::vector<uint8_t> first_coding_extension_lost(std::vector<uint8_t> b) {
  return without_start_code(std::move(b), 0xB5, 8, 0);
}

// One pass: everything the caller and the output see, from the open or
// rewind (done by start) to the end of the stream.
struct Pass {
  std::vector<int> results;
  std::vector<std::vector<unsigned char>> planes;  // every frame that left the decoder
  std::vector<std::vector<unsigned char>> rgb;     // every RGB frame handed out
  int damaged = -1;
  std::string messages;
};

void keep_planes(const FramePlanes *frame, DecoderState *st, void *user) {
  ((Pass *)user)->planes.push_back(joined_planes(frame, st));
}

Pass play_pass(const std::function<int()> &start, MPEGImageInfo *info, int *started) {
  Pass p;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  _mpeg2_set_output_hook(keep_planes, &p);
  *started = start();
  unsigned char *pixels;
  for (int k = 0; *started && k < 100; k++) {
    p.results.push_back(GetMPEGFrame(info, &pixels));
    if (p.results.back() == 0)
      break;
    p.rgb.emplace_back(pixels, pixels + info->Size);
  }
  _mpeg2_set_output_hook(nullptr, nullptr);
  p.damaged = DamagedMPEGPictures(info);
  p.messages = testing::internal::GetCapturedStdout();
  p.messages += testing::internal::GetCapturedStderr();
  return p;
}

struct RewindCase {
  std::string name;
  std::vector<uint8_t> bytes;
};

std::vector<RewindCase> rewind_cases() {
  std::vector<RewindCase> cases;
  // The damage table: bitstream errors, a picture cut short, lost picture
  // start codes, reserved picture types, format changes.
  for (const DamageCase &c : kDamageCases) {
    StreamWriter s;
    c.build(s);
    cases.push_back({c.name, s.end()});
  }
  const auto built = [&](const char *name, void (*build)(StreamWriter &s)) {
    StreamWriter s;
    build(s);
    cases.push_back({name, s.end()});
  };
  built("a lone first field", [](StreamWriter &s) {
    s.sequence(32, 32, true, false);
    const int fields[][2] = {{10, 1}, {20, 2}, {30, 1}, {50, 1}, {60, 2}};
    for (const auto &f : fields)
      s.picture(1, f[0], f[1]);
  });
  built("a stream ending in a lone first field", [](StreamWriter &s) {
    s.sequence(32, 32, true, false);
    s.picture(1, 60, 1);
    s.picture(1, 70, 2);
    s.picture(2, 90);
    s.picture(2, 10, 1);
  });
  built("field pictures of an odd row count", [](StreamWriter &s) {
    s.sequence(32, 48, true, true);
    s.picture(1, 40);
    s.picture(1, 60, 1);
    s.picture(1, 70, 2);
    s.picture(2, 90);
  });
  built("B pictures of an open group at the start", [](StreamWriter &s) {
    s.sequence(32, 32, true, true);
    s.gop(false);
    const int pictures[][2] = {{1, 40}, {3, 10}, {2, 50}, {3, 30}};
    for (const auto &p : pictures)
      s.picture(p[0], p[1]);
  });
  // The picture coding extension of the first picture lost: its fields are
  // whatever the decoder holds when it reads the picture.
  built("first coding extension lost, frame pictures", [](StreamWriter &s) {
    s.sequence(32, 32, true, true);
    s.picture(1, 40);
    s.w.bytes = first_coding_extension_lost(s.w.bytes);
    s.w.nbits = (int)s.w.bytes.size() * 8;
    s.picture(2, 50);
    s.picture(1, 60);
  });
  built("first coding extension lost, field pictures", [](StreamWriter &s) {
    s.sequence(32, 32, true, false);
    s.picture(1, 40, 1);
    s.w.bytes = first_coding_extension_lost(s.w.bytes);
    s.w.nbits = (int)s.w.bytes.size() * 8;
    s.picture(1, 50, 2);
    s.picture(2, 60, 1);
    s.picture(2, 70, 2);
  });
  // Streams of real encoders: 12 frames of I, P and B pictures.
  const std::vector<uint8_t> bframes = read_bytes(kStreams + "bframes.m2v");
  cases.push_back({"encoder stream, first coding extension lost",
                   first_coding_extension_lost(bframes)});
  cases.push_back({"encoder stream, a slice start code lost",
                   without_start_code(bframes, 0x03, -1, 1)});
  cases.push_back({"interlaced encoder stream, first coding extension lost",
                   first_coding_extension_lost(read_bytes(kStreams + "interlaced.m2v"))});
  return cases;
}

TEST(Lifecycle, RewindReplaysTheFirstPassOfDamagedStreams) {
  for (const RewindCase &c : rewind_cases()) {
    TempFile file(c.bytes);
    MPEGImageInfo info;
    int started = 0;
    const auto open = [&] { return OpenMPEG(file.path.c_str(), &info); };
    const auto rewind = [&] { return RewindMPEG(&info); };
    const Pass first = play_pass(open, &info, &started);
    ASSERT_EQ(started, 1) << c.name;
    ASSERT_EQ(first.results.back(), 0) << c.name;
    const Pass at_end = play_pass(rewind, &info, &started);
    EXPECT_EQ(started, 1) << c.name;
    // In mid-stream: half the frames, then a rewind.
    unsigned char *pixels;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (size_t k = 0; k < first.results.size() / 2; k++)
      GetMPEGFrame(&info, &pixels);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    const Pass mid = play_pass(rewind, &info, &started);
    EXPECT_EQ(started, 1) << c.name;
    CloseMPEG(&info);
    const struct {
      const char *when;
      const Pass &pass;
    } replays[] = {{"after a rewind at the end", at_end}, {"after a rewind in mid-stream", mid}};
    for (const auto &r : replays) {
      EXPECT_EQ(r.pass.results, first.results) << c.name << ", " << r.when;
      EXPECT_EQ(r.pass.damaged, first.damaged) << c.name << ", " << r.when;
      EXPECT_TRUE(r.pass.planes == first.planes) << c.name << ", " << r.when;
      EXPECT_TRUE(r.pass.rgb == first.rgb) << c.name << ", " << r.when;
      EXPECT_EQ(r.pass.messages, first.messages) << c.name << ", " << r.when;
    }
  }
}

}  // namespace
