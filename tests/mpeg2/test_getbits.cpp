// Bit reader: bit extraction at every position, block seams, start-code
// search, and the end-of-file rule that yields sequence_end_code words.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <random>
#include <thread>

#include "store.h"
#include "stream_helpers.h"

namespace {

// Expected content of the reader's first blocks for a file of the given bytes:
// the data, zero padding to a word boundary, sequence_end_code words to the end
// of the short block, then whole blocks of end-code words.
std::vector<uint8_t> expected_blocks(const std::vector<uint8_t> &data, size_t total) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  while (out.size() < total) {
    size_t n = std::min<size_t>(2048, data.size() - pos);
    size_t start = out.size();
    out.insert(out.end(), data.begin() + pos, data.begin() + pos + n);
    pos += n;
    if (n < 2048) {
      while ((out.size() - start) % 4)
        out.push_back(0);
      while (out.size() - start < 2048) {
        const uint8_t end_code[4] = {0x00, 0x00, 0x01, 0xB7};
        out.insert(out.end(), end_code, end_code + 4);
      }
    }
  }
  out.resize(total);
  return out;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v)
    b = (uint8_t)rng();
  return v;
}

// The n bits starting at bit position pos of a byte string.
uint32_t bits_at(const std::vector<uint8_t> &v, size_t pos, int n) {
  uint32_t r = 0;
  for (int i = 0; i < n; i++) {
    size_t p = pos + i;
    r = (r << 1) | ((v[p >> 3] >> (7 - (p & 7))) & 1);
  }
  return r;
}

}  // namespace

TEST(BitReader, EmptyFileReadsAsSequenceEnd) {
  TestStream s(std::vector<uint8_t>{});
  startcode(s.state);
  EXPECT_EQ(s.ld()->bits_consumed, 0);
  EXPECT_EQ((unsigned)getbits(32, s.state), SEQUENCE_END_CODE);
  // Past the end, every search finds another end code, for ever.
  for (int i = 0; i < 2000; i++) {
    startcode(s.state);
    ASSERT_EQ((unsigned)getbits(32, s.state), SEQUENCE_END_CODE) << "pair " << i;
  }
}

// Short files: the data, zero padding, end-code words filling the block,
// then whole blocks of end-code words.
class ShortFile : public ::testing::TestWithParam<size_t> {};

TEST_P(ShortFile, BlocksAfterTheDataHoldEndCodes) {
  std::vector<uint8_t> data = random_bytes(GetParam(), 7);
  TestStream s(data);
  std::vector<uint8_t> want = expected_blocks(data, 3 * 2048);
  for (size_t i = 0; i < want.size(); i++)
    ASSERT_EQ(getbits(8, s.state), want[i]) << "byte " << i;
}

// 5 bytes: 3 zero bytes then 510 words; 2046 bytes: 2 zero bytes, no word,
// then a block of 512 words; 2048: a full block then 512 words.
INSTANTIATE_TEST_SUITE_P(Sizes, ShortFile, ::testing::Values(5, 2045, 2046, 2047, 2048, 2049, 4100));

TEST(BitReader, FiveByteFileLayout) {
  TestStream s(std::vector<uint8_t>{1, 2, 3, 4, 5});
  for (int b : {1, 2, 3, 4, 5, 0, 0, 0})
    EXPECT_EQ(getbits(8, s.state), b);
  int words = 0;
  while (s.ld()->bits_consumed < 2048 * 8) {
    ASSERT_EQ((unsigned)getbits(32, s.state), SEQUENCE_END_CODE);
    words++;
  }
  EXPECT_EQ(words, 510);
}

TEST(BitReader, ShowbitsMatchesFileAtEveryPosition) {
  // Long enough to cross two block boundaries.
  std::vector<uint8_t> data = random_bytes(5000, 11);
  for (int n = 1; n <= 25; n++) {
    TestStream s(data);
    for (size_t pos = 0; pos + 32 <= data.size() * 8; pos++) {
      ASSERT_EQ(showbits(n, s.state), bits_at(data, pos, n)) << "n " << n << " pos " << pos;
      flushbits(1, s.state);
    }
  }
  TestStream s(data);
  for (size_t byte = 0; byte + 4 <= data.size(); byte++) {
    ASSERT_EQ(showbits(32, s.state), bits_at(data, byte * 8, 32)) << "byte " << byte;
    flushbits(8, s.state);
  }
}

TEST(BitReader, MixedReadsCrossBlockSeams) {
  std::vector<uint8_t> data = random_bytes(6000, 3);
  TestStream s(data);
  std::mt19937 rng(5);
  size_t pos = 0;
  while (pos + 64 < data.size() * 8) {
    int n = 1 + (int)(rng() % 25);
    ASSERT_EQ((uint32_t)getbits(n, s.state), bits_at(data, pos, n)) << "pos " << pos;
    pos += n;
    ASSERT_EQ(s.ld()->bits_consumed, (int)pos);
    ASSERT_GE(s.ld()->bits_available, 0);
    ASSERT_LE(s.ld()->bits_available, 95);
  }
}

TEST(BitReader, FlushWithFewBitsRefillsOnce) {
  TestStream s(random_bytes(64, 1));
  flushbits(12, s.state);  // first refill: 64 bits, 52 left
  flushbits(32, s.state);  // 20 left
  ASSERT_EQ(s.ld()->bits_available, 20);
  flushbits(32, s.state);
  EXPECT_EQ(s.ld()->bits_available, 52);
}

TEST(BitReader, Showbits32AfterStartcodeDoesNotConsume) {
  TestStream s(std::vector<uint8_t>{0x00, 0x00, 0x01, 0xB3, 0x12});
  startcode(s.state);
  EXPECT_EQ(showbits(32, s.state), 0x000001B3u);
  EXPECT_EQ(s.ld()->bits_consumed, 0);
  flushbits(32, s.state);
  EXPECT_EQ(getbits(8, s.state), 0x12);
}

struct StartcodeCase {
  const char *name;
  std::vector<uint8_t> data;
  int bits_before;     // bits read before the search
  int consumed_after;  // bits_consumed once the search stops
  uint32_t code;       // the 32-bit peek after the search
};

void PrintTo(const StartcodeCase &c, std::ostream *os) { *os << c.name; }

class Startcode : public ::testing::TestWithParam<StartcodeCase> {};

TEST_P(Startcode, StopsInFrontOfThePrefix) {
  const StartcodeCase &c = GetParam();
  TestStream s(c.data);
  getbits(c.bits_before, s.state);
  EXPECT_EQ(startcode(s.state), 1);
  EXPECT_EQ(s.ld()->bits_consumed, c.consumed_after);
  EXPECT_EQ(showbits(32, s.state), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Startcode,
    ::testing::Values(
        StartcodeCase{"zero_stuffing", {0, 0, 0, 0, 1, 0xB8}, 0, 16, 0x1B8},
        StartcodeCase{"on_the_code", {0, 0, 1, 0xB3}, 0, 0, 0x1B3},
        StartcodeCase{"rest_of_byte", {0xFF, 0, 0, 1, 0x00}, 3, 8, 0x100},
        StartcodeCase{"garbage", {0x12, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xB5}, 0, 32, 0x1B5},
        StartcodeCase{"prefix_unaligned_is_not_a_code", {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x01, 0xB2}, 0, 32, 0x1B2},
        StartcodeCase{"none_before_end", {0x11, 0x22, 0x33}, 0, 32, 0x1B7}),
    [](const ::testing::TestParamInfo<StartcodeCase> &i) { return std::string(i.param.name); });

TEST(BitReader, SeekAndInitbitsRestart) {
  std::vector<uint8_t> data = random_bytes(3000, 9);
  TestStream s(data);
  for (int i = 0; i < 2500; i++)
    getbits(8, s.state);
  s.rewind();
  EXPECT_EQ(s.ld()->bits_consumed, 0);
  for (int i = 0; i < 16; i++)
    ASSERT_EQ(getbits(8, s.state), data[i]);
}

TEST(BitReader, FailingReadEndsTheStreamAsDamage) {
  TestStream s(std::vector<uint8_t>{0x00, 0x00, 0x01, 0xB3});
  close(s.fd);
  s.ld()->fd = -1;
  s.fd = -1;
  EXPECT_EQ(s.state->picture_damaged, 0);
  startcode(s.state);
  EXPECT_EQ((unsigned)getbits(32, s.state), SEQUENCE_END_CODE);
  EXPECT_EQ(s.state->picture_damaged, 1);
}

// A pipe or socket hands out what its writer has written so far: the reader
// waits for the rest of each block instead of taking a short read as the end
// of the data. A writer that pauses between small pieces loses nothing.
TEST(BitReader, PausingWriterLosesNothing) {
  const std::vector<uint8_t> data = random_bytes(5000, 11);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  std::thread writer([&] {
    for (size_t off = 0; off < data.size(); off += 37) {
      const size_t n = std::min<size_t>(37, data.size() - off);
      if (write(pipefd[1], data.data() + off, n) != (ssize_t)n)
        break;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    close(pipefd[1]);
  });
  TestStream s(pipefd[0]);
  const std::vector<uint8_t> want = expected_blocks(data, 4 * 2048);
  std::vector<uint8_t> got;
  for (size_t i = 0; i < want.size(); i++)
    got.push_back((uint8_t)getbits(8, s.state));
  writer.join();
  EXPECT_TRUE(got == want);
  EXPECT_EQ(s.state->picture_damaged, 0);
}

// A read that fails after some data (a socket reset by its peer): the data
// read before stays valid, then the stream ends, and the damage is noted.
TEST(BitReader, ReadErrorAfterDataEndsTheStreamAsDamage) {
  const std::vector<uint8_t> data = random_bytes(3000, 12);
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  ASSERT_EQ(write(sp[1], data.data(), data.size()), (ssize_t)data.size());
  // Unread data at the closing end makes the peer's next read fail.
  ASSERT_EQ(write(sp[0], "x", 1), 1);
  close(sp[1]);
  TestStream s(sp[0]);
  const std::vector<uint8_t> want = expected_blocks(data, 3 * 2048);
  for (size_t i = 0; i < want.size(); i++)
    ASSERT_EQ(getbits(8, s.state), want[i]) << "byte " << i;
  EXPECT_EQ(s.state->picture_damaged, 1);
}

TEST(BitReader, OversizedRequestsStayInsideTheWindow) {
  // Callers never ask for more than 32 bits; such requests are clamped.
  TestStream s(random_bytes(100, 2));
  getbits(3, s.state);
  (void)showbits(32, s.state);   // 32 bits off a byte boundary
  (void)showbits(40, s.state);
  flushbits(100, s.state);
  EXPECT_GE(s.ld()->bits_available, 0);
  EXPECT_LE(s.ld()->bits_available, 95);
}

// The enhancement layer has no stream of its own (its descriptor is 0, never
// passed to initbits): reading it yields end codes and never touches fd 0.
TEST(BitReader, UnfedLayerReadsAsEmptyWithoutTouchingItsDescriptor) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const uint8_t bytes[4] = {0x00, 0x00, 0x01, 0xB3};
  ASSERT_EQ(write(pipefd[1], bytes, 4), 4);
  int saved = dup(0);
  ASSERT_EQ(dup2(pipefd[0], 0), 0);

  TestStream s(std::vector<uint8_t>{0x00, 0x00, 0x01, 0xB8});
  s.state->layer = s.state->enhancement_layer;
  for (int i = 0; i < 600; i++) {
    startcode(s.state);
    ASSERT_EQ((unsigned)getbits(32, s.state), SEQUENCE_END_CODE);
  }
  s.state->layer = s.state->base_layer;
  startcode(s.state);
  EXPECT_EQ((unsigned)getbits(32, s.state), GROUP_START_CODE);

  uint8_t back[4] = {0};
  EXPECT_EQ(read(0, back, 4), 4);  // the bytes are still in the pipe
  EXPECT_EQ(back[3], 0xB3);
  dup2(saved, 0);
  close(saved);
  close(pipefd[0]);
  close(pipefd[1]);
}

// Slice data ends at the next start code: behind its prefix every bit reads
// as zero, however far the reader goes, and ending the data puts the reader
// back on the start code when it had read into it, or leaves it where it
// stopped before it. The prefix lies inside a block or across the seam of
// two (at every distance to the block's end that the vector searches treat
// apart), and the data may begin in the block before; the slice's own start
// code lies just before the data, and zero bytes that begin no prefix in it.
// The straightforward search and each vector width find the same prefix.
TEST(BitReader, SliceDataEndsAtTheNextStartCode) {
  const int saved_reference = _mpeg2_reference_path, saved_wide = _mpeg2_wide_vectors;
  std::vector<size_t> places = {40, 1000, 2052, 4000};
  for (size_t at = 1975; at <= 2048; at++)
    places.push_back(at);
  struct Form {
    int reference, wide;
  };
  for (const Form form : {Form{1, 0}, Form{0, 0}, Form{0, 1}}) {
    if (form.wide > saved_wide)
      continue;  // the processor does not run it
    _mpeg2_reference_path = form.reference;
    _mpeg2_wide_vectors = form.wide;
    for (size_t at : places) {
      std::vector<uint8_t> decoys = random_bytes(6000, 3);
      for (auto &b : decoys)
        b |= 0x10;  // no prefix but the ones placed here
      const uint8_t code[4] = {0x00, 0x00, 0x01, 0xB3};
      std::copy(code, code + 4, decoys.begin() + (long)at);
      // zero pairs not followed by 1, lone zeros and ones
      for (size_t k : {at - 29, at - 28, at - 23, at - 14, at - 13, at - 12, at - 5})
        decoys[k] = 0;
      decoys[at - 20] = decoys[at - 6] = decoys[at - 9] = 1;
      for (size_t lead : {30, 6}) {
        for (size_t read_past : {0, 1, 7, 3000}) {
          std::vector<uint8_t> data = decoys;
          const size_t from = at - lead;
          const uint8_t slice_code[4] = {0x00, 0x00, 0x01, 0x01};
          std::copy(slice_code, slice_code + 4, data.begin() + (long)(from - 4));
          const std::string what = "prefix at " + std::to_string(at) + ", lead " +
                                   std::to_string(lead) + ", reference " +
                                   std::to_string(form.reference) + ", wide " +
                                   std::to_string(form.wide) + ", past " + std::to_string(read_past);
          TestStream s(data);
          for (size_t i = 0; i < from; i++)
            flushbits(8, s.state);
          bound_slice_data(s.state);
          for (size_t i = from; i < at + read_past; i++)
            ASSERT_EQ(getbits(8, s.state), i < at + 3 ? data[i] : 0) << what << ", byte " << i;
          EXPECT_EQ(end_slice_data(s.state), read_past > 0 ? 1 : 0) << what;
          EXPECT_EQ((unsigned)getbits(32, s.state), SEQUENCE_HEADER_CODE) << what;
          EXPECT_EQ(getbits(8, s.state), data[at + 4]) << what;
        }
      }
    }
  }
  _mpeg2_reference_path = saved_reference;
  _mpeg2_wide_vectors = saved_wide;
}
