// Field pairs as a player sees them: every GetMPEGFrame call hands out exactly
// one new frame (both fields of a pair are decoded in that call, the first
// frame after an open or a rewind too); when a field picture or a whole
// picture is lost the frames still leave in display order and a B picture
// without both of its references is not shown; a first field left alone at
// the end is damage and hands out nothing. The streams are the test-stream
// writer's sequences, whole, with one picture cut out or lost, or cut short.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../frame_planes.h"
#include "decoder.h"
#include "mpeg2.h"
#include "store.h"
#include "streamgen.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// One pass over a stream: the result of every call up to the first 0, the
// frames that left the decoder during each call, their planes, and the
// damage count at the end.
struct Pass {
  std::vector<int> results;
  std::vector<int> outputs;  // frames output during each call
  std::vector<Bytes> frames;
  int damaged = -1;
  bool operator==(const Pass &o) const {
    return results == o.results && outputs == o.outputs && frames == o.frames &&
           damaged == o.damaged;
  }
};

void keep_frame(const FramePlanes *frame, DecoderState *st, void *user) {
  ((Pass *)user)->frames.push_back(joined_planes(frame, st));
}

Pass play_to_end(MPEGImageInfo *info) {
  Pass p;
  _mpeg2_set_output_hook(keep_frame, &p);
  for (int k = 0; k < 40; k++) {
    const size_t before = p.frames.size();
    unsigned char *const untouched = (unsigned char *)&p;
    unsigned char *pixels = untouched;
    const int r = GetMPEGFrame(info, &pixels);
    p.results.push_back(r);
    p.outputs.push_back((int)(p.frames.size() - before));
    if (r == 0) {
      EXPECT_EQ(pixels, untouched) << "the end hands out no frame";
      break;
    }
    EXPECT_EQ(pixels, info->Decoder->RGB_dither);
  }
  _mpeg2_set_output_hook(nullptr, nullptr);
  p.damaged = DamagedMPEGPictures(info);
  return p;
}

// Plays the bytes from an in-memory file, then once more after a rewind.
std::vector<Pass> play(const Bytes &bytes) {
  std::vector<Pass> passes;
  const int fd = memfd_create("fields", 0);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) {
    ADD_FAILURE() << "memfd";
    return passes;
  }
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  MPEGImageInfo info;
  if (InitMPEG(fd, &info)) {
    passes.push_back(play_to_end(&info));
    if (RewindMPEG(&info))
      passes.push_back(play_to_end(&info));
    CloseMPEG(&info);
  }
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  close(fd);
  return passes;
}

// Where each picture header starts, and where the sequence end code is.
std::vector<size_t> picture_starts(const Bytes &b, size_t *end) {
  std::vector<size_t> starts;
  *end = b.size();
  for (size_t i = 0; i + 3 < b.size(); i++)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      if (b[i + 3] == 0x00)
        starts.push_back(i);
      else if (b[i + 3] == 0xB7)
        *end = i;
    }
  return starts;
}

// How a case damages one picture of the stream.
enum Edit {
  WHOLE,           // nothing: the intact stream
  LEFT_OUT,        // the picture is cut out
  CUT_SHORT,       // the file ends before it (without an end code)
  START_CODE_LOST, // its picture start code is lost (read as user data)
  RESERVED_TYPE,   // its picture_coding_type is the reserved 0
};

Bytes edited(Bytes b, int picture, Edit edit) {
  if (edit == WHOLE)
    return b;
  size_t end;
  const std::vector<size_t> starts = picture_starts(b, &end);
  const size_t from = starts.at(picture);
  const size_t to = picture + 1 < (int)starts.size() ? starts[picture + 1] : end;
  switch (edit) {
    case LEFT_OUT:
      b.erase(b.begin() + (long)from, b.begin() + (long)to);
      break;
    case CUT_SHORT:
      b.resize(from);
      break;
    case START_CODE_LOST:
      b[from + 3] = 0xB2;
      break;
    default:
      b[from + 5] &= 0xC7;  // the type follows the 10-bit temporal_reference
      break;
  }
  return b;
}

struct DamageCase {
  const char *name;
  int picture;  // in coding order
  Edit edit;
  // Display numbers of the frames handed out, in order; -1 for a frame
  // predicted from a lost picture, whose content is not compared.
  std::vector<int> frames;
  int damaged;
};

// Plays the damaged copies of a writer's sequence: one new frame per call,
// the frames in display order, the damage count, and the same again after a
// rewind.
void expect_cases(const std::string &sequence, const std::vector<DamageCase> &cases) {
  const streamgen::Stream s = streamgen::write_sequence(streamgen::named_sequence(sequence));
  const Bytes whole(s.bytes.begin(), s.bytes.end());
  const std::vector<Pass> intact = play(whole);
  ASSERT_EQ(intact.size(), 2u);
  ASSERT_EQ(intact[0].frames.size(), s.frames.size());
  for (const DamageCase &c : cases) {
    const std::vector<Pass> passes = play(edited(whole, c.picture, c.edit));
    if (passes.size() != 2) {
      ADD_FAILURE() << c.name << ": the open or the rewind failed";
      continue;
    }
    const Pass &p = passes[0];
    std::vector<int> results, outputs;
    for (size_t k = 1; k <= c.frames.size(); k++) {
      results.push_back((int)k);
      outputs.push_back(1);
    }
    results.push_back(0);
    outputs.push_back(0);
    EXPECT_EQ(p.results, results) << c.name;
    EXPECT_EQ(p.outputs, outputs) << c.name;
    EXPECT_EQ(p.damaged, c.damaged) << c.name;
    EXPECT_EQ(p.frames.size(), c.frames.size()) << c.name;
    for (size_t k = 0; k < c.frames.size() && k < p.frames.size(); k++) {
      if (c.frames[k] >= 0) {
        EXPECT_TRUE(p.frames[k] == intact[0].frames[c.frames[k]])
            << c.name << ": frame " << k << " is not frame " << c.frames[k];
      }
    }
    EXPECT_TRUE(passes[1] == p) << c.name << ": the pass after a rewind differs";
  }
}

// The writer's field sequences, in coding order (display number in brackets):
//   0 I top, 1 P bottom [0]; 2 P bottom, 3 P top [3]; 4 B top, 5 B bottom [1];
//   6 B bottom, 7 B top [2]; 8 I top, 9 I bottom [5]; 10 B top, 11 B bottom [4];
//   12 P top, 13 P bottom [6].
class FieldPairs : public testing::TestWithParam<std::string> {};

TEST_P(FieldPairs, OneNewFrameInDisplayOrderPerCall) {
  expect_cases(GetParam(),
               {
                   {"whole stream", 0, WHOLE, {0, 1, 2, 3, 4, 5, 6}, 0},
                   {"first field of the P frame lost", 2, LEFT_OUT, {0, 5, 6}, 1},
                   {"second field of the P frame lost", 3, LEFT_OUT, {0, 5, 6}, 1},
                   {"first field of a B frame lost", 4, LEFT_OUT, {0, 2, 3, 4, 5, 6}, 1},
                   {"first field of the second I frame lost", 8, LEFT_OUT, {0, 1, 2, 3, -1}, 1},
                   {"the stream's first field lost", 0, LEFT_OUT, {-1, -1, 5, 6}, 1},
                   {"ends after the first field", 1, CUT_SHORT, {}, 1},
                   {"ends after a B frame's first field", 11, CUT_SHORT, {0, 1, 2, 3, 5}, 1},
                   {"ends after a P frame's first field", 13, CUT_SHORT, {0, 1, 2, 3, 4, 5}, 1},
               });
}

INSTANTIATE_TEST_SUITE_P(Sequences, FieldPairs,
                         testing::Values("fields420", "fields422", "fields444"));

// A picture lost as a whole may have been a reference frame, so the B
// pictures after it are not shown until two reference frames are decoded
// again: a lost P picture's B pictures would otherwise leave before the I
// picture that precedes them in display order. The writer's frame sequence
// in coding order: 0 I [0], 1 P [3], 2 B [1], 3 B [2], 4 P [5], 5 B [4].
TEST(LostPictures, FramesStayInDisplayOrder) {
  expect_cases("frames420",
               {
                   {"whole stream", 0, WHOLE, {0, 1, 2, 3, 4, 5}, 0},
                   {"a P picture's start code lost", 1, START_CODE_LOST, {0, -1}, 1},
                   {"a P picture of a reserved type", 1, RESERVED_TYPE, {0, -1}, 1},
                   {"a B picture's start code lost", 2, START_CODE_LOST, {0, 3, 5}, 1},
               });
}

}  // namespace
