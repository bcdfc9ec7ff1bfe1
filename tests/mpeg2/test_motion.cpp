// Motion vectors: predictor update and range wrap, MPEG-1 full-sample and
// field-in-frame scaling, the order in which one direction's fields are
// read, and the dual-prime vectors.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "getvlc.h"
#include "motion.h"
#include "stream_helpers.h"

namespace {

// Bits of motion_code c (sign included) as the stream carries them.
std::string mv_code(int c) {
  static const char *const magnitude[17] = {
      "1",          "01",         "001",        "0001",       "000011",     "0000101",
      "0000100",    "0000011",    "000001011",  "000001010",  "000001001",  "0000010001",
      "0000010000", "0000001111", "0000001110", "0000001101", "0000001100"};
  std::string s = magnitude[c < 0 ? -c : c];
  if (c != 0)
    s += c < 0 ? "1" : "0";
  return s;
}

std::string bits_of(int value, int n) {
  std::string s;
  for (int k = n - 1; k >= 0; k--)
    s += ((value >> k) & 1) ? '1' : '0';
  return s;
}

struct Bits {
  std::string s;
  Bits &code(int c) { s += mv_code(c); return *this; }
  Bits &raw(int value, int n) { s += bits_of(value, n); return *this; }
  std::vector<uint8_t> bytes() const {
    BitWriter w;
    for (char c : s)
      w.put(c == '1', 1);
    w.put(0xFFFF, 16);  // so every peek past the end sees ones
    return w.bytes;
  }
  int size() const { return (int)s.size(); }
};

}  // namespace

// One component through motion_vector: predictor, r_size, motion_code,
// residual, full_pel_vector -> new predictor.
TEST(MotionVector, PredictorUpdate) {
  struct Case {
    const char *what;
    int pred, r_size, code, residual, full_pel, want;
  };
  const Case cases[] = {
      {"wrap upward", 15, 0, 1, 0, 0, -16},
      {"wrap downward", -16, 0, -1, 0, 0, 15},
      {"residual", 10, 2, 3, 2, 0, 21},
      {"negative with residual", 10, 2, -3, 2, 0, -1},
      {"code 0 keeps the predictor", 7, 3, 0, 0, 0, 7},
      {"largest step wraps", 5, 1, 16, 1, 0, 5 + 32 - 64},
      {"full-sample vector", 8, 0, 1, 0, 1, 10},
      {"full-sample wrap", 30, 0, 1, 0, 1, -32},
  };
  for (const Case &c : cases) {
    Bits b;
    b.code(c.code);
    if (c.r_size && c.code)
      b.raw(c.residual, c.r_size);
    b.code(0);  // vertical: motion_code 0
    TestStream s(b.bytes());
    int pmv[2] = {c.pred, 6};
    int dmvector[2] = {9, 9};
    motion_vector(pmv, dmvector, c.r_size, c.r_size, 0, 0, c.full_pel, s.state);
    EXPECT_EQ(pmv[0], c.want) << c.what;
    EXPECT_EQ(pmv[1], 6) << c.what;
    EXPECT_EQ(s.ld()->bits_consumed, b.size()) << c.what;
    EXPECT_EQ(dmvector[0], 9) << c.what;
    EXPECT_EQ(s.state->fault, 0) << c.what;
  }
}

// Every predictor inside -lim..lim-1 yields a vector inside that range equal
// to predictor + delta modulo 2 * lim.
TEST(MotionVector, WrapKeepsVectorsInRange) {
  for (int r = 0; r <= 3; r++) {
    int lim = 16 << r;
    Bits b;
    struct Step { int pred, code, residual; };
    std::vector<Step> steps;
    for (int pred = -lim; pred < lim; pred += (r + 1)) {
      for (int code = -16; code <= 16; code++) {
        int residual = (code == 0 || r == 0) ? 0 : (pred & ((1 << r) - 1));
        b.code(code);
        if (code != 0 && r != 0)
          b.raw(residual, r);
        b.code(0);
        steps.push_back({pred, code, residual});
      }
    }
    TestStream s(b.bytes());
    for (const Step &st : steps) {
      int pmv[2] = {st.pred, 0};
      int dmvector[2] = {0, 0};
      motion_vector(pmv, dmvector, r, r, 0, 0, 0, s.state);
      int delta = st.code == 0 ? 0
                  : st.code > 0 ? ((st.code - 1) << r) + st.residual + 1
                                : -(((-st.code - 1) << r) + st.residual + 1);
      ASSERT_GE(pmv[0], -lim);
      ASSERT_LT(pmv[0], lim);
      ASSERT_EQ(((pmv[0] - st.pred - delta) % (2 * lim) + 2 * lim) % (2 * lim), 0)
          << "r " << r << " pred " << st.pred << " code " << st.code;
    }
    EXPECT_EQ(s.state->fault, 0);
  }
}

// A field vector in a frame picture: the vertical predictor is halved
// (toward minus infinity) before the update and doubled after it.
TEST(MotionVector, FieldVectorInFrameScalesTheVerticalPredictor) {
  Bits b;
  b.code(0).code(0).code(0).code(1);
  TestStream s(b.bytes());
  int pmv[2] = {4, -3};
  int dmvector[2] = {0, 0};
  motion_vector(pmv, dmvector, 0, 0, 0, 1, 0, s.state);
  EXPECT_EQ(pmv[0], 4);
  EXPECT_EQ(pmv[1], -4);  // -3 >> 1 = -2, kept, doubled
  motion_vector(pmv, dmvector, 0, 0, 0, 1, 0, s.state);
  EXPECT_EQ(pmv[1], -2);  // -4 >> 1 = -2, +1 = -1, doubled
}

// With dual prime each component's dmvector follows its residual.
TEST(MotionVector, DualPrimeReadOrder) {
  Bits b;
  b.code(2).raw(1, 1).raw(0b10, 2).code(-1).raw(0, 1).raw(0b11, 2);
  TestStream s(b.bytes());
  int pmv[2] = {0, 0};
  int dmvector[2] = {0, 0};
  motion_vector(pmv, dmvector, 1, 1, 1, 0, 0, s.state);
  EXPECT_EQ(pmv[0], 4);   // (1 << 1) + 1 + 1
  EXPECT_EQ(pmv[1], -1);
  EXPECT_EQ(dmvector[0], 1);
  EXPECT_EQ(dmvector[1], -1);
  EXPECT_EQ(s.ld()->bits_consumed, b.size());
}

// motion_vectors: which field selects are read and where the vectors go.
TEST(MotionVector, OneDirectionFieldSelectsAndCopies) {
  struct Case {
    const char *what;
    int count, mv_format, dmv;
    std::string bits;
    int want_pmv[2][2];  // [r][t] of direction 1
    int want_select[2];  // [r] of direction 1
  };
  const Case cases[] = {
      {"one frame vector: no select, copied", 1, MV_FRAME, 0, mv_code(1) + mv_code(-1),
       {{1, -1}, {1, -1}}, {7, 7}},
      {"one field vector: one select for both", 1, MV_FIELD, 0, "1" + mv_code(2) + mv_code(0),
       {{2, 0}, {2, 0}}, {1, 1}},
      {"dual prime: no select", 1, MV_FIELD, 1, mv_code(1) + "0" + mv_code(1) + "10",
       {{1, 1}, {1, 1}}, {7, 7}},
      {"two vectors: a select before each", 2, MV_FIELD, 0,
       "0" + mv_code(3) + mv_code(0) + "1" + mv_code(0) + mv_code(-2),
       {{3, 0}, {0, -2}}, {0, 1}},
  };
  for (const Case &c : cases) {
    Bits b;
    b.s = c.bits;
    TestStream s(b.bytes());
    int pmv[2][2][2] = {};
    int select[2][2] = {{7, 7}, {7, 7}};
    int dmvector[2] = {0, 0};
    motion_vectors(pmv, dmvector, select, 1, c.count, c.mv_format, 0, 0, c.dmv, 0, s.state);
    for (int r = 0; r < 2; r++) {
      EXPECT_EQ(pmv[r][1][0], c.want_pmv[r][0]) << c.what;
      EXPECT_EQ(pmv[r][1][1], c.want_pmv[r][1]) << c.what;
      EXPECT_EQ(select[r][1], c.want_select[r]) << c.what;
      EXPECT_EQ(pmv[r][0][0], 0) << c.what;  // the other direction is untouched
      EXPECT_EQ(select[r][0], 7) << c.what;
    }
    EXPECT_EQ(s.ld()->bits_consumed, b.size()) << c.what;
  }
}

// MPEG-1 (forward_f_code 0) and MPEG-2 f_code 0 are forbidden: no vector is
// decoded from them, the fault is reported.
TEST(MotionVector, ForbiddenFCodeIsAFault) {
  Bits b;
  b.code(5).code(5);
  TestStream s(b.bytes());
  int pmv[2] = {3, 4};
  int dmvector[2] = {0, 0};
  testing::internal::CaptureStderr();
  motion_vector(pmv, dmvector, -1, -1, 0, 0, 1, s.state);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid f_code for motion vector\n");
  EXPECT_EQ(s.state->fault, 1);
  EXPECT_EQ(pmv[0], 3);
  EXPECT_EQ(pmv[1], 4);
}

// An invalid motion_code inside a vector sets the fault and reads nothing
// beyond its leading 0.
TEST(MotionVector, InvalidCodeFaults) {
  Bits b;
  b.raw(0, 12);
  TestStream s(b.bytes());
  s.state->quiet = 1;
  int pmv[2] = {3, 4};
  int dmvector[2] = {0, 0};
  motion_vector(pmv, dmvector, 0, 0, 0, 0, 0, s.state);
  EXPECT_EQ(s.state->fault, 1);
  EXPECT_EQ(pmv[0], 3);
}

// calc_DMV: frame pictures with either field first, and both field parities.
TEST(MotionVector, DualPrimeVectors) {
  struct Case {
    const char *what;
    int structure, top_first, dmv0, dmv1, mvx, mvy;
    int want[2][2];
  };
  const Case cases[] = {
      {"frame, top first", FRAME_PICTURE, 1, 0, 0, 3, -3, {{2, -3}, {5, -4}}},
      {"frame, bottom first", FRAME_PICTURE, 0, 1, -1, 3, -3, {{6, -7}, {3, -2}}},
      {"frame, even vector", FRAME_PICTURE, 1, 0, 0, -4, 2, {{-2, 0}, {-6, 4}}},
      {"top field", TOP_FIELD, 0, 1, 1, 5, -1, {{4, -1}, {99, 99}}},
      {"bottom field", BOTTOM_FIELD, 0, -1, 0, -5, 1, {{-4, 2}, {99, 99}}},
  };
  for (const Case &c : cases) {
    TestStream s(std::vector<uint8_t>{});
    s.state->picture_structure = c.structure;
    s.state->top_field_first = c.top_first;
    int dmvector[2] = {c.dmv0, c.dmv1};
    int DMV[2][2] = {{99, 99}, {99, 99}};
    calc_DMV(DMV, dmvector, c.mvx, c.mvy, s.state);
    for (int v = 0; v < 2; v++)
      for (int t = 0; t < 2; t++)
        EXPECT_EQ(DMV[v][t], c.want[v][t]) << c.what << " DMV[" << v << "][" << t << "]";
  }
}

// Random bits with every parameter combination, f_code 0 included: the
// decoding never leaves the predictor range of a valid f_code (for
// predictors that start inside it) and faults only on invalid input.
TEST(MotionVector, RandomInputIsSafe) {
  std::mt19937 rng(7);
  std::vector<uint8_t> noise(1 << 15);
  for (auto &b : noise)
    b = (uint8_t)rng();
  TestStream s(noise);
  s.state->quiet = 1;
  for (int n = 0; n < 20000; n++) {
    int h_r = (int)(rng() % 16) - 1, v_r = (int)(rng() % 16) - 1;
    int dmv = (int)(rng() % 2), count = 1 + (int)(rng() % 2), format = (int)(rng() % 2);
    int pmv[2][2][2], select[2][2] = {{0, 0}, {0, 0}}, dmvector[2] = {0, 0};
    for (int r = 0; r < 2; r++)
      for (int d = 0; d < 2; d++) {
        pmv[r][d][0] = h_r >= 0 ? (int)(rng() % (32u << h_r)) - (16 << h_r) : 0;
        pmv[r][d][1] = v_r >= 0 ? (int)(rng() % (32u << v_r)) - (16 << v_r) : 0;
      }
    s.state->fault = 0;
    motion_vectors(pmv, dmvector, select, n & 1, count, format, h_r, v_r, dmv, 0, s.state);
    if (h_r < 0 || v_r < 0) {
      EXPECT_EQ(s.state->fault, 1);
      continue;
    }
    for (int r = 0; r < 2; r++)
      for (int d = 0; d < 2; d++) {
        ASSERT_GE(pmv[r][d][0], -(16 << h_r));
        ASSERT_LT(pmv[r][d][0], 16 << h_r);
        ASSERT_GE(pmv[r][d][1], -(16 << v_r));
        ASSERT_LT(pmv[r][d][1], 16 << v_r);
      }
    ASSERT_GE(dmvector[0], -1);
    ASSERT_LE(dmvector[0], 1);
    int DMV[2][2];
    s.state->picture_structure = 1 + (int)(rng() % 3);
    s.state->top_field_first = (int)(rng() % 2);
    calc_DMV(DMV, dmvector, pmv[0][0][0], pmv[0][0][1] >> 1, s.state);
  }
}
