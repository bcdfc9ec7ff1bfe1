// The vector inverse DCT against the plain integer transform, value for value,
// in all its forms (SSE2; AVX2 and AVX-512, two blocks at a time, where the
// processor has them), each block transformed alone and as either block of a
// pair: blocks shaped
// like decoded ones (sparse, DC-only, the first row only, the top-left corner,
// the mismatch bit in coefficient 63), dense blocks over the whole coefficient
// range, and blocks beyond it whose row pass leaves 16 bits (handed to the
// plain transform).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <tuple>

#include "idct.h"
#include "store.h"

namespace {

// The vector forms idct_sse2 chooses between.
struct Form {
  const char *name;
  int wide;  // value of _mpeg2_wide_vectors
};
const Form kForms[] = {{"sse2", 0}, {"avx2", 1}, {"avx512", 2}};

void PrintTo(const Form &f, std::ostream *os) {
  *os << f.name;
}

bool form_available(const Form &f) {
  if (f.wide == 2)
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return !f.wide || __builtin_cpu_supports("avx2");
}

// Selects a form for the lifetime of the object.
struct UseForm {
  int saved;
  explicit UseForm(const Form &f) : saved(_mpeg2_wide_vectors) { _mpeg2_wide_vectors = f.wide; }
  ~UseForm() { _mpeg2_wide_vectors = saved; }
};

// A dense block in range, which every form transforms by both passes.
struct Partner {
  int16_t b[64];
  Partner() {
    for (int i = 0; i < 64; i++)
      b[i] = (int16_t)((i * 37) % 301 - 150);
  }
};

// Returns the first position where the vector forms differ from the plain
// transform on the block, -1 if none (64 + i: in the partner block). The
// block goes through idct_sse2, and through idct_blocks_sse2 first and
// second of a pair with a dense block: (block, partner, block) and
// (partner, block).
int first_difference(const int16_t in[64]) {
  static const Partner partner;
  int16_t want[64], partner_want[64];
  std::memcpy(want, in, sizeof want);
  std::memcpy(partner_want, partner.b, sizeof partner_want);
  idct(want);
  idct(partner_want);
  int16_t alone[64], a1[64], a2[64], a3[64], p1[64], p2[64];
  for (int16_t *b : {alone, a1, a2, a3})
    std::memcpy(b, in, 64 * sizeof *b);
  for (int16_t *b : {p1, p2})
    std::memcpy(b, partner.b, 64 * sizeof *b);
  idct_sse2(alone);
  int16_t *const first[] = {a1, p1, a2};
  idct_blocks_sse2(first, 3);
  int16_t *const second[] = {p2, a3};
  idct_blocks_sse2(second, 2);
  for (const int16_t *r : {alone, a1, a2, a3})
    for (int i = 0; i < 64; i++)
      if (r[i] != want[i])
        return i;
  for (const int16_t *r : {p1, p2})
    for (int i = 0; i < 64; i++)
      if (r[i] != partner_want[i])
        return 64 + i;
  return -1;
}

std::string show(const int16_t b[64]) {
  std::string s;
  for (int i = 0; i < 64; i++)
    if (b[i] != 0)
      s += "[" + std::to_string(i) + "]=" + std::to_string(b[i]) + " ";
  return s;
}

// What a random block's coefficient 63 becomes.
enum Last63 {
  kToggle,    // the mismatch bit flipped in every other block
  kMinusOne,  // -1, 0 or 1 in turn, over whatever the block had there
  kAny,       // a random value of the case's range in every other block
};

struct RandomCase {
  const char *name;
  int nonzero;     // coefficients set per block (at random places)
  int lo, hi;      // their range
  bool dc_large;
  int rows, cols;  // the places lie in this top-left corner
  Last63 last;
};

void PrintTo(const RandomCase &c, std::ostream *os) {
  *os << c.name;
}

const RandomCase kRandom[] = {
    {"sparse_small", 3, -20, 20, false, 8, 8, kToggle},
    {"sparse_intra", 6, -60, 60, true, 8, 8, kToggle},
    {"half_full", 32, -300, 300, true, 8, 8, kToggle},
    {"full_range", 64, -2048, 2047, true, 8, 8, kToggle},
    {"sparse_full_range", 4, -2048, 2047, true, 8, 8, kToggle},
    {"beyond_range", 16, -32768, 32767, true, 8, 8, kToggle},
    // The first row only, with the mismatch bit or another value in 63.
    {"first_row", 3, -300, 300, true, 1, 8, kMinusOne},
    {"first_row_full_range", 8, -2048, 2047, true, 1, 8, kMinusOne},
    {"first_row_beyond_range", 8, -32768, 32767, true, 1, 8, kMinusOne},
    {"first_row_any_last", 4, -2048, 2047, true, 1, 8, kAny},
    {"dc_and_last", 0, 0, 0, true, 1, 1, kMinusOne},
    {"first_column", 4, -300, 300, true, 8, 1, kToggle},
    {"corner_4x4", 6, -300, 300, true, 4, 4, kToggle},
    {"top_half", 12, -2048, 2047, true, 4, 8, kToggle},
};

class IdctSse2 : public testing::TestWithParam<std::tuple<Form, RandomCase>> {};

TEST_P(IdctSse2, MatchesPlainTransform) {
  init_idct();
  const Form &f = std::get<0>(GetParam());
  const RandomCase &c = std::get<1>(GetParam());
  if (!form_available(f))
    GTEST_SKIP() << "the processor has no " << f.name;
  UseForm use(f);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> row(0, c.rows - 1), col(0, c.cols - 1), val(c.lo, c.hi),
      dc(-2048, 2047);
  for (int n = 0; n < 200000; n++) {
    int16_t b[64] = {};
    for (int k = 0; k < c.nonzero; k++)
      b[8 * row(rng) + col(rng)] = (int16_t)val(rng);
    if (c.dc_large)
      b[0] = (int16_t)dc(rng);
    switch (c.last) {
      case kToggle:
        if (n & 1)
          b[63] ^= 1;  // mismatch control
        break;
      case kMinusOne:
        b[63] = (int16_t)(n % 3 - 1);
        break;
      case kAny:
        if (n & 1)
          b[63] = (int16_t)val(rng);
        break;
    }
    ASSERT_EQ(first_difference(b), -1) << show(b);
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, IdctSse2,
                         testing::Combine(testing::ValuesIn(kForms), testing::ValuesIn(kRandom)),
                         [](const testing::TestParamInfo<std::tuple<Form, RandomCase>> &info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

class IdctSse2Blocks : public testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    init_idct();
    if (!form_available(GetParam()))
      GTEST_SKIP() << "the processor has no " << GetParam().name;
  }
};

TEST_P(IdctSse2Blocks, EveryDcValueAloneAndWithOneAcValue) {
  UseForm use(GetParam());
  for (int dc = -32768; dc <= 32767; dc++) {
    int16_t b[64] = {};
    b[0] = (int16_t)dc;
    ASSERT_EQ(first_difference(b), -1) << "DC " << dc;
    for (int last : {1, -1, 2}) {
      b[63] = (int16_t)last;
      ASSERT_EQ(first_difference(b), -1) << "DC " << dc << " with [63]=" << last;
    }
  }
}

TEST_P(IdctSse2Blocks, SingleCoefficientAtEveryPlaceAndExtremes) {
  UseForm use(GetParam());
  const int values[] = {-32768, -32767, -4097, -4096, -2048, -1, 1, 2047, 4095, 4096, 32767};
  for (int p = 0; p < 64; p++)
    for (int v : values)
      for (int last : {0, 1, -1}) {
        int16_t b[64] = {};
        b[p] = (int16_t)v;
        if (p != 63)
          b[63] = (int16_t)last;
        ASSERT_EQ(first_difference(b), -1) << show(b);
      }
  // Every coefficient at an extreme, in all sign patterns of the first row,
  // and the first row alone at its extremes.
  for (int pattern = 0; pattern < 256; pattern++) {
    int16_t b[64];
    for (int i = 0; i < 64; i++)
      b[i] = (int16_t)(((pattern >> (i & 7)) & 1) ? -2048 : 2047);
    ASSERT_EQ(first_difference(b), -1) << show(b);
    for (int big : {2047, 32767}) {
      int16_t r[64] = {};
      for (int i = 0; i < 8; i++)
        r[i] = (int16_t)(((pattern >> i) & 1) ? -big - 1 : big);
      for (int last : {0, 1, -1}) {
        r[63] = (int16_t)last;
        ASSERT_EQ(first_difference(r), -1) << show(r);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, IdctSse2Blocks, testing::ValuesIn(kForms),
                         [](const testing::TestParamInfo<Form> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
