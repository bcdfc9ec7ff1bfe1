// The SSE2 inverse DCT against the plain integer transform, value for value:
// blocks shaped like decoded ones (sparse, DC-only, the mismatch bit in
// coefficient 63), dense blocks over the whole coefficient range, and blocks
// beyond it whose row pass leaves 16 bits (handed to the plain transform).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "idct.h"

namespace {

// Returns the first position where the two transforms differ, -1 if none.
int first_difference(const int16_t in[64]) {
  int16_t plain[64], fast[64];
  std::memcpy(plain, in, sizeof plain);
  std::memcpy(fast, in, sizeof fast);
  idct(plain);
  idct_sse2(fast);
  for (int i = 0; i < 64; i++)
    if (plain[i] != fast[i])
      return i;
  return -1;
}

std::string show(const int16_t b[64]) {
  std::string s;
  for (int i = 0; i < 64; i++)
    if (b[i] != 0)
      s += "[" + std::to_string(i) + "]=" + std::to_string(b[i]) + " ";
  return s;
}

struct RandomCase {
  const char *name;
  int nonzero;  // coefficients set per block (at random places)
  int lo, hi;   // their range
  bool dc_large;
};

void PrintTo(const RandomCase &c, std::ostream *os) {
  *os << c.name;
}

const RandomCase kRandom[] = {
    {"sparse_small", 3, -20, 20, false},
    {"sparse_intra", 6, -60, 60, true},
    {"half_full", 32, -300, 300, true},
    {"full_range", 64, -2048, 2047, true},
    {"sparse_full_range", 4, -2048, 2047, true},
    {"beyond_range", 16, -32768, 32767, true},
};

class IdctSse2 : public testing::TestWithParam<RandomCase> {};

TEST_P(IdctSse2, MatchesPlainTransform) {
  init_idct();
  const RandomCase &c = GetParam();
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pos(0, 63), val(c.lo, c.hi), dc(-2048, 2047);
  for (int n = 0; n < 200000; n++) {
    int16_t b[64] = {};
    for (int k = 0; k < c.nonzero; k++)
      b[pos(rng)] = (int16_t)val(rng);
    if (c.dc_large)
      b[0] = (int16_t)dc(rng);
    if (n & 1)
      b[63] ^= 1;  // mismatch control
    ASSERT_EQ(first_difference(b), -1) << show(b);
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, IdctSse2, testing::ValuesIn(kRandom),
                         [](const testing::TestParamInfo<RandomCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(IdctSse2Blocks, EveryDcValueAloneAndWithOneAcValue) {
  init_idct();
  for (int dc = -32768; dc <= 32767; dc++) {
    int16_t b[64] = {};
    b[0] = (int16_t)dc;
    ASSERT_EQ(first_difference(b), -1) << "DC " << dc;
    b[63] = 1;
    ASSERT_EQ(first_difference(b), -1) << "DC " << dc << " with [63]=1";
  }
}

TEST(IdctSse2Blocks, SingleCoefficientAtEveryPlaceAndExtremes) {
  init_idct();
  const int values[] = {-32768, -32767, -4097, -4096, -2048, -1, 1, 2047, 4095, 4096, 32767};
  for (int p = 0; p < 64; p++)
    for (int v : values) {
      int16_t b[64] = {};
      b[p] = (int16_t)v;
      ASSERT_EQ(first_difference(b), -1) << show(b);
    }
  // Every coefficient at an extreme, in all sign patterns of the first row.
  for (int pattern = 0; pattern < 256; pattern++) {
    int16_t b[64];
    for (int i = 0; i < 64; i++)
      b[i] = (int16_t)(((pattern >> (i & 7)) & 1) ? -2048 : 2047);
    ASSERT_EQ(first_difference(b), -1) << show(b);
  }
}

}  // namespace
