// Inverse DCT: the accuracy test of IEEE 1180 (random blocks, forward DCT,
// the double-precision reference as yardstick), the DC and clip cases, and
// blocks far outside what a valid stream carries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "idct.h"

namespace {

// The pseudo-random generator of the IEEE 1180 test procedure: uniform
// integers in [-L, H].
struct IeeeRand {
  long randx = 1;
  long next(long L, long H) {
    randx = (randx * 1103515245 + 12345) & 0xffffffffL;  // 32-bit long arithmetic
    long i = randx & 0x7ffffffe;
    double x = (double)i / (double)0x7fffffff;
    x *= (double)(L + H + 1);
    return (long)x - L;
  }
};

double cosmat[8][8];

void init_cosmat() {
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 8; j++)
      cosmat[i][j] = (i == 0 ? std::sqrt(0.125) : 0.5) * std::cos(M_PI * i * (2 * j + 1) / 16.0);
}

// Forward DCT in double precision, rounded and clamped to -2048..2047.
void fdct(const int in[64], int16_t out[64]) {
  double t[8][8];
  for (int i = 0; i < 8; i++)
    for (int v = 0; v < 8; v++) {
      double s = 0;
      for (int k = 0; k < 8; k++)
        s += cosmat[v][k] * in[8 * i + k];
      t[i][v] = s;
    }
  for (int u = 0; u < 8; u++)
    for (int v = 0; v < 8; v++) {
      double s = 0;
      for (int k = 0; k < 8; k++)
        s += cosmat[u][k] * t[k][v];
      double r = std::floor(s + 0.5);
      out[8 * u + v] = (int16_t)(r < -2048 ? -2048 : (r > 2047 ? 2047 : r));
    }
}

struct AccuracyCase {
  long L, H;
  int sign;
};

void PrintTo(const AccuracyCase &c, std::ostream *os) {
  *os << "L" << c.L << "_H" << c.H << (c.sign < 0 ? "_neg" : "_pos");
}

class Ieee1180 : public ::testing::TestWithParam<AccuracyCase> {
 protected:
  void SetUp() override {
    init_cosmat();
    init_idct();
    init_idctref();
  }
};

}  // namespace

TEST_P(Ieee1180, IntegerTransformStaysWithinLimits) {
  const AccuracyCase c = GetParam();
  const int blocks = 10000;
  IeeeRand rng;
  long err_sum[64] = {0}, sq_sum[64] = {0};
  int peak = 0;
  for (int b = 0; b < blocks; b++) {
    int pixels[64];
    for (int i = 0; i < 64; i++)
      pixels[i] = (int)rng.next(c.L, c.H) * c.sign;
    int16_t coef[64], ref[64], tst[64];
    fdct(pixels, coef);
    std::memcpy(ref, coef, sizeof ref);
    std::memcpy(tst, coef, sizeof tst);
    idctref(ref);
    idct(tst);
    for (int i = 0; i < 64; i++) {
      int e = tst[i] - ref[i];
      peak = std::max(peak, std::abs(e));
      err_sum[i] += e;
      sq_sum[i] += e * e;
    }
  }
  long total_err = 0, total_sq = 0;
  double worst_pmse = 0, worst_pme = 0;
  for (int i = 0; i < 64; i++) {
    total_err += err_sum[i];
    total_sq += sq_sum[i];
    worst_pmse = std::max(worst_pmse, (double)sq_sum[i] / blocks);
    worst_pme = std::max(worst_pme, std::fabs((double)err_sum[i] / blocks));
  }
  EXPECT_LE(peak, 1) << "peak error";
  EXPECT_LE(worst_pmse, 0.06) << "worst per-pixel mean square error";
  EXPECT_LE((double)total_sq / (64.0 * blocks), 0.02) << "overall mean square error";
  EXPECT_LE(worst_pme, 0.015) << "worst per-pixel mean error";
  EXPECT_LE(std::fabs((double)total_err / (64.0 * blocks)), 0.0015) << "overall mean error";
}

INSTANTIATE_TEST_SUITE_P(Ranges, Ieee1180,
                         ::testing::Values(AccuracyCase{256, 255, 1}, AccuracyCase{256, 255, -1},
                                           AccuracyCase{5, 5, 1}, AccuracyCase{5, 5, -1},
                                           AccuracyCase{300, 300, 1}, AccuracyCase{300, 300, -1},
                                           AccuracyCase{512, 512, 1}, AccuracyCase{1024, 1024, -1},
                                           AccuracyCase{2048, 2047, 1}));

TEST(Idct, DcOnlyBlocks) {
  init_idct();
  struct {
    int dc, out;
  } cases[] = {{0, 0}, {8, 1}, {-2048, -256}, {2047, 255}, {-8, -1}, {800, 100}, {4, 1}, {3, 0}};
  for (auto &c : cases) {
    int16_t blk[64] = {0};
    blk[0] = (int16_t)c.dc;
    idct(blk);
    for (int i = 0; i < 64; i++)
      ASSERT_EQ(blk[i], c.out) << "dc " << c.dc << " at " << i;
  }
}

TEST(Idct, RowPassScalesByEight) {
  int32_t row[8] = {8, 0, 0, 0, 0, 0, 0, 0};
  idctrow(row);
  for (int v : row)
    EXPECT_EQ(v, 64);
  // Near the ends of the coefficient range the results exceed 16 bits.
  int32_t wide[8] = {2047, 2047, 0, 0, 0, 0, 0, 0};
  idctrow(wide);
  EXPECT_GT(wide[0], 32767);
}

TEST(Idct, ColumnClipTable) {
  init_idct();
  // DC-only columns reach the clip table at (b0 + 32) >> 6.
  struct {
    int index, out;
  } cases[] = {{-300, -256}, {300, 255}, {-256, -256}, {255, 255}, {-512, -256}, {511, 255}, {17, 17}};
  for (auto &c : cases) {
    int32_t col[64] = {0};
    col[0] = c.index * 64;
    int16_t out[64] = {0};
    idctcol(col, out);
    for (int r = 0; r < 8; r++)
      ASSERT_EQ(out[8 * r], c.out) << "index " << c.index;
  }
}

TEST(Idct, FirstRowOnlyBlockMatchesReference) {
  init_idct();
  init_idctref();
  int16_t a[64] = {0};
  a[0] = 100;
  a[1] = -40;
  a[5] = 12;
  int16_t b[64];
  std::memcpy(b, a, sizeof a);
  idct(a);
  idctref(b);
  for (int i = 0; i < 64; i++)
    EXPECT_LE(std::abs(a[i] - b[i]), 1) << i;
  // With AC only in row 0, every output column is constant.
  for (int c = 0; c < 8; c++)
    for (int r = 1; r < 8; r++)
      EXPECT_EQ(a[8 * r + c], a[c]);
}

TEST(Idct, ReferenceInvertsForwardTransform) {
  init_cosmat();
  init_idctref();
  IeeeRand rng;
  for (int b = 0; b < 200; b++) {
    int pixels[64];
    for (int &p : pixels)
      p = (int)rng.next(256, 255);
    int16_t blk[64];
    fdct(pixels, blk);
    idctref(blk);
    for (int i = 0; i < 64; i++)
      ASSERT_LE(std::abs(blk[i] - pixels[i]), 1);
  }
}

// Coefficients of a corrupt stream may be anything a 16-bit value holds: the
// transform must stay defined and keep its output range.
TEST(Idct, ExtremeBlocksStayInRange) {
  init_idct();
  init_idctref();
  const int16_t extremes[] = {32767, -32768, 2047, -2048};
  IeeeRand rng;
  for (int b = 0; b < 500; b++) {
    int16_t a[64], r[64];
    for (int i = 0; i < 64; i++)
      a[i] = extremes[rng.next(0, 3)] * (rng.next(0, 1) ? 1 : 0);
    std::memcpy(r, a, sizeof a);
    idct(a);
    idctref(r);
    for (int i = 0; i < 64; i++) {
      ASSERT_GE(a[i], -256);
      ASSERT_LE(a[i], 255);
      ASSERT_GE(r[i], -256);
      ASSERT_LE(r[i], 255);
    }
  }
}

// Saturated dequantisation leaves coefficients anywhere in -2048..2047, where
// the row pass results no longer fit 16 bits. Blocks of raw extreme
// coefficients are no forward transform of any picture, so beside the IEEE
// 1180 ranges above they are held to its peak and per-pixel limits only.
TEST(Idct, FullCoefficientRangeFollowsReference) {
  init_idct();
  init_idctref();
  struct Case {
    const char *name;
    int blocks;
    int16_t (*coef)(IeeeRand &, int index);
  } cases[] = {
      {"F0 F1 at 2047", 1, [](IeeeRand &, int i) -> int16_t { return i < 2 ? 2047 : 0; }},
      {"every value +-2048", 10000,
       [](IeeeRand &r, int) -> int16_t { return r.next(0, 1) ? 2047 : -2048; }},
      {"uniform -2048..2047", 10000,
       [](IeeeRand &r, int) -> int16_t { return (int16_t)r.next(2048, 2047); }},
      {"sparse extremes", 10000,
       [](IeeeRand &r, int) -> int16_t {
         long k = r.next(0, 7);
         return k == 0 ? 2047 : (k == 1 ? -2048 : 0);
       }},
      {"first row only", 10000, [](IeeeRand &r, int i) -> int16_t {
         return i < 8 ? (int16_t)r.next(2048, 2047) : 0;
       }}};
  for (const Case &c : cases) {
    IeeeRand rng;
    long sq_sum[64] = {0};
    int peak = 0;
    for (int b = 0; b < c.blocks; b++) {
      int16_t a[64], r[64];
      for (int i = 0; i < 64; i++)
        a[i] = c.coef(rng, i);
      std::memcpy(r, a, sizeof a);
      idct(a);
      idctref(r);
      for (int i = 0; i < 64; i++) {
        int e = a[i] - r[i];
        peak = std::max(peak, std::abs(e));
        sq_sum[i] += e * e;
      }
    }
    EXPECT_LE(peak, 1) << c.name;
    for (int i = 0; i < 64; i++)
      EXPECT_LE((double)sq_sum[i] / c.blocks, 0.06) << c.name << " at " << i;
  }
}
