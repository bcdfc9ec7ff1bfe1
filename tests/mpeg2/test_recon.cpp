// Tests of the motion-compensated prediction: every prediction mode of frame
// and field pictures against a model that addresses reference samples by
// frame or field coordinates, the averaging of bidirectional and weighted
// predictions, vectors that reach outside the reference planes, and the fast
// plane routine against the straightforward one.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "decoder.h"
#include "recon.h"
#include "store.h"

namespace {

constexpr int kW = 48;  // three macroblocks across
constexpr int kH = 64;  // four macroblock rows, two per field

// One frame: three planes, each its own exact-size allocation so that the
// sanitizer build sees any read or write beyond a plane.
struct Frame {
  std::vector<unsigned char> pl[3];
  FramePlanes fp{};
};

struct Geometry {
  int chroma_format;
  int cw, ch;  // chroma plane size
};

Geometry geometry(int chroma_format) {
  Geometry g{chroma_format, kW, kH};
  if (chroma_format != CHROMA444)
    g.cw = kW / 2;
  if (chroma_format == CHROMA420)
    g.ch = kH / 2;
  return g;
}

void fill(Frame &f, const Geometry &g, const std::function<int(int, int, int)> &pattern) {
  for (int cc = 0; cc < 3; cc++) {
    int w = cc ? g.cw : kW, h = cc ? g.ch : kH;
    f.pl[cc].assign((size_t)w * h, 0);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        f.pl[cc][(size_t)y * w + x] = (unsigned char)pattern(cc, x, y);
    f.fp[cc] = f.pl[cc].data();
  }
}

// The prediction model: the value at half-sample position (X2, Y2) of a frame
// (field -1) or of one field, each coordinate clamped to that frame or field.
int half_sample(const Frame &f, const Geometry &g, int cc, int field, int X2, int Y2) {
  int w = cc ? g.cw : kW, h = cc ? g.ch : kH;
  auto at = [&](int a, int b) {
    int lines = field < 0 ? h : h / 2;
    a = std::min(std::max(a, 0), w - 1);
    b = std::min(std::max(b, 0), lines - 1);
    int line = field < 0 ? b : 2 * b + field;
    return (int)f.pl[cc][(size_t)line * w + a];
  };
  int x = X2 >> 1, y = Y2 >> 1, xh = X2 & 1, yh = Y2 & 1;
  if (!xh && !yh)
    return at(x, y);
  if (xh && !yh)
    return (at(x, y) + at(x + 1, y) + 1) >> 1;
  if (!xh && yh)
    return (at(x, y) + at(x, y + 1) + 1) >> 1;
  return (at(x, y) + at(x + 1, y) + at(x, y + 1) + at(x + 1, y + 1) + 2) >> 2;
}

struct Model {
  const Frame *old_ref, *ref;
  Geometry g;
  // Sample (X, gy) of plane cc, gy a line of the frame (field -1) or of the
  // given field, predicted with the luminance vector (vx, vy) in half samples
  // of that frame or field; chrominance vectors are halved toward zero.
  int P(const Frame &f, int cc, int field, int X, int gy, int vx, int vy) const {
    if (cc && g.chroma_format != CHROMA444)
      vx /= 2;
    if (cc && g.chroma_format == CHROMA420)
      vy /= 2;
    return half_sample(f, g, cc, field, 2 * X + vx, 2 * gy + vy);
  }
};

int avg(int a, int b) {
  return (a + b + 1) >> 1;
}

// One reconstruct call and what every sample of its macroblock must become.
// expect(cc, X, Y) gets a sample of the macroblock's area of plane cc (Y a
// frame line of new_frame) and the value it held before; it returns the value
// it must hold after, or -1 for any value.
struct Case {
  std::string name;
  int chroma_format;
  int picture_structure, pict_type, second_field, top_field_first;
  int mb_x, mb_y;
  int macroblock_type, motion_type;
  int PMV[2][2][2];
  int mvfs[2][2];
  int dmvector[2];
  int weight_type;
  std::function<int(const Model &, int cc, int X, int Y, int before)> expect;
  int header_chroma_format = 0;  // chroma_format of the latest header, when not the planes'
};

int pattern_old(int cc, int x, int y) {
  return (x * 17 + y * 29 + (x * y) % 7 + cc * 50) & 255;
}
int pattern_ref(int cc, int x, int y) {
  return (x * 5 + y * 41 + 100 + cc * 30) & 255;
}
int pattern_new(int cc, int x, int y) {
  return (x * 3 + y * 11 + 7 + cc) & 255;  // stands for a spatial prediction
}

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

class ReconTest : public ::testing::TestWithParam<Case> {};

// Runs the reconstruct call of c on frames filled with the patterns; nw
// receives the prediction. out, when given, receives what was printed.
void predict(const Case &c, const Geometry &g, Frame &old_ref, Frame &ref, Frame &nw,
             std::string *out, const std::function<int(int, int, int)> &p_old = pattern_old,
             const std::function<int(int, int, int)> &p_ref = pattern_ref) {
  fill(old_ref, g, p_old);
  fill(ref, g, p_ref);
  fill(nw, g, pattern_new);

  DecoderState *st = new DecoderState();
  st->coded_width = kW;
  st->coded_height = kH;
  st->chroma_format = c.header_chroma_format ? c.header_chroma_format : c.chroma_format;
  st->chroma_width = g.cw;
  st->chroma_height = g.ch;
  st->picture_structure = c.picture_structure;
  st->pict_type = c.pict_type;
  st->second_field = c.second_field;
  st->top_field_first = c.top_field_first;
  for (int cc = 0; cc < 3; cc++) {
    st->old_ref_frame[cc] = old_ref.fp[cc];
    st->ref_frame[cc] = ref.fp[cc];
    st->new_frame[cc] = nw.fp[cc];
  }
  if (c.picture_structure == BOTTOM_FIELD) {
    st->new_frame[0] += kW;
    st->new_frame[1] += g.cw;
    st->new_frame[2] += g.cw;
  }

  int PMV[2][2][2], mvfs[2][2], dmv[2] = {c.dmvector[0], c.dmvector[1]};
  std::copy(&c.PMV[0][0][0], &c.PMV[0][0][0] + 8, &PMV[0][0][0]);
  std::copy(&c.mvfs[0][0], &c.mvfs[0][0] + 4, &mvfs[0][0]);

  if (out)
    testing::internal::CaptureStdout();
  reconstruct(c.mb_x, c.mb_y, c.macroblock_type, c.motion_type, PMV, mvfs, dmv, c.weight_type, st);
  if (out)
    *out = testing::internal::GetCapturedStdout();
  delete st;
}

void run_case(const Case &c, std::string *out = nullptr) {
  Geometry g = geometry(c.chroma_format);
  Frame old_ref, ref, nw, before;
  fill(before, g, pattern_new);
  predict(c, g, old_ref, ref, nw, out);

  Model m{&old_ref, &ref, g};
  bool frame_pic = c.picture_structure == FRAME_PICTURE;
  int parity = c.picture_structure == BOTTOM_FIELD ? 1 : 0;
  for (int cc = 0; cc < 3; cc++) {
    int w = cc ? g.cw : kW, h = cc ? g.ch : kH;
    int sx = (cc && c.chroma_format != CHROMA444) ? 1 : 0;
    int sy = (cc && c.chroma_format == CHROMA420) ? 1 : 0;
    int x0 = c.mb_x >> sx, x1 = x0 + (16 >> sx);
    int y0 = c.mb_y >> sy, y1 = y0 + (16 >> sy);  // frame or field lines
    int bad = 0;
    for (int Y = 0; Y < h; Y++) {
      for (int X = 0; X < w; X++) {
        int gy = frame_pic ? Y : Y >> 1;
        bool inside = X >= x0 && X < x1 && gy >= y0 && gy < y1 &&
                      (frame_pic || (Y & 1) == parity);
        int was = before.pl[cc][(size_t)Y * w + X];
        int want = inside ? c.expect(m, cc, X, Y, was) : was;
        int got = nw.pl[cc][(size_t)Y * w + X];
        if (want >= 0 && got != want && bad++ < 5)
          ADD_FAILURE() << c.name << ": cc " << cc << " (" << X << "," << Y << ") got " << got
                        << " want " << want;
      }
    }
  }
}

TEST_P(ReconTest, PredictsEverySampleOfTheMacroblockAndNothingElse) {
  std::string out;
  run_case(GetParam(), &out);
  EXPECT_EQ(out, "");
}

// Macroblock positions in luminance samples; field-picture mb_y in field lines.
std::vector<Case> cases() {
  std::vector<Case> v;
  auto add = [&](Case c) { v.push_back(c); };
  const int F = FRAME_PICTURE, T = TOP_FIELD, B = BOTTOM_FIELD;
  const int fwd = MB_FORWARD, bwd = MB_BACKWARD;

  // Frame pictures, frame prediction.
  add({"frame_fullpel", CHROMA420, F, P_TYPE, 0, 1, 16, 16, fwd, MC_FRAME,
       {{{4, 6}, {0, 0}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 0}, 0,
       [](const Model &m, int cc, int X, int Y, int) { return m.P(*m.old_ref, cc, -1, X, Y, 4, 6); }});
  for (auto vec : std::vector<std::pair<int, int>>{{3, 0}, {0, 3}, {-3, -5}, {1, 1}}) {
    int vx = vec.first, vy = vec.second;
    add({"frame_halfpel_" + std::to_string(vx) + "_" + std::to_string(vy), CHROMA420, F, P_TYPE, 0,
         1, 16, 16, fwd, MC_FRAME, {{{vx, vy}, {0, 0}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 0}, 0,
         [vx, vy](const Model &m, int cc, int X, int Y, int) {
           return m.P(*m.old_ref, cc, -1, X, Y, vx, vy);
         }});
  }
  // A P macroblock without MB_FORWARD: zero-vector frame prediction.
  add({"frame_p_no_forward", CHROMA420, F, P_TYPE, 0, 1, 32, 48, 0, MC_FRAME,
       {{{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 0}, 0,
       [](const Model &m, int cc, int X, int Y, int) { return m.P(*m.old_ref, cc, -1, X, Y, 0, 0); }});
  // 4:2:2 and 4:4:4 chrominance vectors.
  for (int cf : {CHROMA422, CHROMA444})
    add({"frame_halfpel_cf" + std::to_string(cf), cf, F, P_TYPE, 0, 1, 16, 16, fwd, MC_FRAME,
         {{{-3, 5}, {0, 0}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 0}, 0,
         [](const Model &m, int cc, int X, int Y, int) { return m.P(*m.old_ref, cc, -1, X, Y, -3, 5); }});

  // Frame pictures, field prediction: vertical components held doubled.
  add({"frame_field_pred", CHROMA420, F, P_TYPE, 0, 1, 16, 16, fwd, MC_FIELD,
       {{{2, -6}, {0, 0}}, {{-1, 4}, {0, 0}}}, {{1, 0}, {0, 0}}, {0, 0}, 0,
       [](const Model &m, int cc, int X, int Y, int) {
         return (Y & 1) ? m.P(*m.old_ref, cc, 0, X, Y >> 1, -1, 2)
                        : m.P(*m.old_ref, cc, 1, X, Y >> 1, 2, -3);
       }});
  for (int cf : {CHROMA422, CHROMA444})
    add({"frame_field_pred_cf" + std::to_string(cf), cf, F, P_TYPE, 0, 1, 16, 16, fwd, MC_FIELD,
         {{{3, -2}, {0, 0}}, {{-5, 6}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 0}, 0,
         [](const Model &m, int cc, int X, int Y, int) {
           return (Y & 1) ? m.P(*m.old_ref, cc, 0, X, Y >> 1, -5, 3)
                          : m.P(*m.old_ref, cc, 0, X, Y >> 1, 3, -1);
         }});

  // Frame pictures, dual prime. Top field first, vector (3, -3) in field
  // units, dmvector 0: DMV[0] = (2, -3), DMV[1] = (5, -4).
  add({"frame_dual_prime_tff", CHROMA420, F, P_TYPE, 0, 1, 16, 16, fwd, MC_DMV,
       {{{3, -6}, {0, 0}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 0}, 0,
       [](const Model &m, int cc, int X, int Y, int) {
         int gy = Y >> 1;
         return (Y & 1) ? avg(m.P(*m.old_ref, cc, 1, X, gy, 3, -3), m.P(*m.old_ref, cc, 0, X, gy, 5, -4))
                        : avg(m.P(*m.old_ref, cc, 0, X, gy, 3, -3), m.P(*m.old_ref, cc, 1, X, gy, 2, -3));
       }});
  // Bottom field first, vector (2, -2), dmvector (1, -1): DMV[0] = (4, -5),
  // DMV[1] = (2, -1).
  add({"frame_dual_prime_bff", CHROMA420, F, P_TYPE, 0, 0, 16, 16, fwd, MC_DMV,
       {{{2, -4}, {0, 0}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {1, -1}, 0,
       [](const Model &m, int cc, int X, int Y, int) {
         int gy = Y >> 1;
         return (Y & 1) ? avg(m.P(*m.old_ref, cc, 1, X, gy, 2, -2), m.P(*m.old_ref, cc, 0, X, gy, 2, -1))
                        : avg(m.P(*m.old_ref, cc, 0, X, gy, 2, -2), m.P(*m.old_ref, cc, 1, X, gy, 4, -5));
       }});

  // Frame pictures, B: bidirectional frame prediction, backward field
  // prediction, and a backward-only macroblock of motion_type 0, which is
  // predicted field-wise without a message.
  add({"frame_b_bidirectional", CHROMA420, F, B_TYPE, 0, 1, 16, 16, fwd | bwd, MC_FRAME,
       {{{1, 3}, {-5, 2}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 0}, 0,
       [](const Model &m, int cc, int X, int Y, int) {
         return avg(m.P(*m.old_ref, cc, -1, X, Y, 1, 3), m.P(*m.ref, cc, -1, X, Y, -5, 2));
       }});
  for (int mt : {MC_FIELD, 0})
    add({"frame_b_backward_field_mt" + std::to_string(mt), CHROMA420, F, B_TYPE, 0, 1, 16, 16, bwd,
         mt, {{{0, 0}, {3, -2}}, {{0, 0}, {-2, 6}}}, {{0, 1}, {0, 0}}, {0, 0}, 0,
         [](const Model &m, int cc, int X, int Y, int) {
           return (Y & 1) ? m.P(*m.ref, cc, 0, X, Y >> 1, -2, 3) : m.P(*m.ref, cc, 1, X, Y >> 1, 3, -1);
         }});

  // Field pictures. P, first field (top): a field vector from the bottom
  // field of the forward reference.
  add({"field_top_from_bottom", CHROMA420, T, P_TYPE, 0, 1, 16, 0, fwd, MC_FIELD,
       {{{5, 3}, {0, 0}}, {{0, 0}, {0, 0}}}, {{1, 0}, {0, 0}}, {0, 0}, 0,
       [](const Model &m, int cc, int X, int Y, int) { return m.P(*m.old_ref, cc, 1, X, Y >> 1, 5, 3); }});
  // Second field (bottom) of a P frame: the opposite parity is the first
  // field of the same frame (ref_frame), the same parity the old reference.
  for (int fs : {0, 1})
    add({"field_second_bottom_fs" + std::to_string(fs), CHROMA420, B, P_TYPE, 1, 1, 16, 16, fwd,
         MC_FIELD, {{{-3, -5}, {0, 0}}, {{0, 0}, {0, 0}}}, {{fs, 0}, {0, 0}}, {0, 0}, 0,
         [fs](const Model &m, int cc, int X, int Y, int) {
           return m.P(fs == 0 ? *m.ref : *m.old_ref, cc, fs, X, Y >> 1, -3, -5);
         }});
  // A P macroblock without MB_FORWARD in a bottom field: zero vector from
  // the field that the loop selected.
  add({"field_p_no_forward", CHROMA420, B, P_TYPE, 0, 1, 32, 0, 0, MC_FIELD,
       {{{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}}, {{1, 0}, {0, 0}}, {0, 0}, 0,
       [](const Model &m, int cc, int X, int Y, int) { return m.P(*m.old_ref, cc, 1, X, Y >> 1, 0, 0); }});
  // 16x8: each half with its own field and vector; in the second field the
  // halves may read different frames.
  add({"field_16x8", CHROMA420, B, P_TYPE, 1, 1, 16, 0, fwd, MC_16X8,
       {{{2, 5}, {0, 0}}, {{-7, 1}, {0, 0}}}, {{0, 0}, {1, 0}}, {0, 0}, 0,
       [](const Model &m, int cc, int X, int Y, int) {
         int gy = Y >> 1, half = cc ? 4 : 8;
         return gy < half ? m.P(*m.ref, cc, 0, X, gy, 2, 5) : m.P(*m.old_ref, cc, 1, X, gy, -7, 1);
       }});
  for (int cf : {CHROMA422, CHROMA444})
    add({"field_16x8_cf" + std::to_string(cf), cf, T, P_TYPE, 0, 1, 0, 16, fwd, MC_16X8,
         {{{3, -1}, {0, 0}}, {{-2, -3}, {0, 0}}}, {{1, 0}, {0, 0}}, {0, 0}, 0,
         [](const Model &m, int cc, int X, int Y, int) {
           int gy = Y >> 1;
           return gy < 16 + 8 ? m.P(*m.old_ref, cc, 1, X, gy, 3, -1) : m.P(*m.old_ref, cc, 0, X, gy, -2, -3);
         }});
  // Field dual prime. First field (top), vector (4, 2), dmvector (0, 1):
  // DMV[0] = (2, 1), both fields from the old reference.
  add({"field_dual_prime_first", CHROMA420, T, P_TYPE, 0, 1, 16, 0, fwd, MC_DMV,
       {{{4, 2}, {0, 0}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 1}, 0,
       [](const Model &m, int cc, int X, int Y, int) {
         int gy = Y >> 1;
         return avg(m.P(*m.old_ref, cc, 0, X, gy, 4, 2), m.P(*m.old_ref, cc, 1, X, gy, 2, 1));
       }});
  // Second field (bottom), vector (-3, 3), dmvector (-1, 0): DMV[0] = (-3, 3),
  // the opposite parity from the first field of this frame.
  add({"field_dual_prime_second", CHROMA420, B, P_TYPE, 1, 1, 16, 16, fwd, MC_DMV,
       {{{-3, 3}, {0, 0}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {-1, 0}, 0,
       [](const Model &m, int cc, int X, int Y, int) {
         int gy = Y >> 1;
         return avg(m.P(*m.old_ref, cc, 1, X, gy, -3, 3), m.P(*m.ref, cc, 0, X, gy, -3, 3));
       }});
  // B fields: bidirectional 16x8 and backward-only field prediction. A B
  // picture's second field never reads the first field.
  add({"field_b_16x8_bidirectional", CHROMA420, T, B_TYPE, 1, 1, 16, 16, fwd | bwd, MC_16X8,
       {{{1, 1}, {-1, 2}}, {{4, -3}, {6, 0}}}, {{1, 0}, {0, 1}}, {0, 0}, 0,
       [](const Model &m, int cc, int X, int Y, int) {
         int gy = Y >> 1, half = (cc ? 8 : 16) + (cc ? 4 : 8);
         return gy < half ? avg(m.P(*m.old_ref, cc, 1, X, gy, 1, 1), m.P(*m.ref, cc, 0, X, gy, -1, 2))
                          : avg(m.P(*m.old_ref, cc, 0, X, gy, 4, -3), m.P(*m.ref, cc, 1, X, gy, 6, 0));
       }});
  add({"field_b_backward", CHROMA420, B, B_TYPE, 0, 1, 0, 0, bwd, MC_FIELD,
       {{{0, 0}, {7, 4}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 0}, 0,
       [](const Model &m, int cc, int X, int Y, int) { return m.P(*m.ref, cc, 0, X, Y >> 1, 7, 4); }});

  // Spatial weights in a frame picture: 8 keeps the spatial prediction, 4
  // averages into it, 6 overwrites the top lines and keeps the bottom ones.
  add({"weight_8_keeps", CHROMA420, F, P_TYPE, 0, 1, 16, 16, fwd, MC_FRAME,
       {{{4, 6}, {0, 0}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 0}, 8,
       [](const Model &, int, int, int, int before) { return before; }});
  add({"weight_4_averages", CHROMA420, F, P_TYPE, 0, 1, 16, 16, fwd, MC_FRAME,
       {{{3, 3}, {0, 0}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 0}, 4,
       [](const Model &m, int cc, int X, int Y, int before) {
         return avg(before, m.P(*m.old_ref, cc, -1, X, Y, 3, 3));
       }});
  add({"weight_6_top_only", CHROMA420, F, P_TYPE, 0, 1, 16, 16, fwd, MC_FRAME,
       {{{3, 3}, {0, 0}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 0}, 6,
       [](const Model &m, int cc, int X, int Y, int before) {
         return (Y & 1) ? before : m.P(*m.old_ref, cc, -1, X, Y, 3, 3);
       }});
  // A weighted forward prediction followed by a backward one averages the
  // backward prediction into every line, the kept ones included.
  add({"weight_8_bidirectional", CHROMA420, F, B_TYPE, 0, 1, 16, 16, fwd | bwd, MC_FRAME,
       {{{4, 6}, {2, 2}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 0}, 8,
       [](const Model &m, int cc, int X, int Y, int before) {
         return avg(before, m.P(*m.ref, cc, -1, X, Y, 2, 2));
       }});

  // Vectors reaching outside the reference planes (a damaged stream): every
  // sample position is clamped to the plane, or to the addressed field.
  for (auto vec : std::vector<std::pair<int, int>>{{-101, -77}, {-3, 300}, {999, -5}, {1, 1}}) {
    int vx = vec.first, vy = vec.second;
    std::string tag = std::to_string(vx) + "_" + std::to_string(vy);
    for (auto pos : std::vector<std::pair<int, int>>{{0, 0}, {32, 48}}) {
      int mx = pos.first, my = pos.second;
      std::string where = "_at" + std::to_string(mx) + "_" + std::to_string(my);
      add({"outside_frame_" + tag + where, CHROMA420, F, B_TYPE, 0, 1, mx, my, fwd | bwd, MC_FRAME,
           {{{vx, vy}, {vy, vx}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 0}, 0,
           [vx, vy](const Model &m, int cc, int X, int Y, int) {
             return avg(m.P(*m.old_ref, cc, -1, X, Y, vx, vy), m.P(*m.ref, cc, -1, X, Y, vy, vx));
           }});
      add({"outside_field_in_frame_" + tag + where, CHROMA420, F, P_TYPE, 0, 1, mx, my, fwd,
           MC_FIELD, {{{vx, 2 * vy}, {0, 0}}, {{vy, 2 * vx}, {0, 0}}}, {{1, 0}, {0, 0}}, {0, 0}, 0,
           [vx, vy](const Model &m, int cc, int X, int Y, int) {
             return (Y & 1) ? m.P(*m.old_ref, cc, 0, X, Y >> 1, vy, vx)
                            : m.P(*m.old_ref, cc, 1, X, Y >> 1, vx, vy);
           }});
      add({"outside_field_pic_" + tag + where, CHROMA444, B, P_TYPE, 1, 1, mx, my / 3, fwd, MC_DMV,
           {{{vx, vy}, {0, 0}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 0}, 0, nullptr});
    }
  }
  // A later sequence extension that announces another chroma format does
  // not change the planes: they are predicted as what they are.
  for (int announced : {CHROMA420, CHROMA444}) {
    int cf = announced == CHROMA420 ? CHROMA444 : CHROMA420;
    Case c{"chroma_format_changed_to" + std::to_string(announced), cf, F, P_TYPE, 0, 1, 32, 48, fwd,
           MC_FRAME, {{{-5, 7}, {0, 0}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 0}, 0,
           [](const Model &m, int cc, int X, int Y, int) { return m.P(*m.old_ref, cc, -1, X, Y, -5, 7); }};
    c.header_chroma_format = announced;
    add(c);
  }

  // A half-sample vector at the right and bottom edges needs the column and
  // line just outside the plane.
  add({"outside_edge_halfpel", CHROMA420, T, P_TYPE, 0, 1, 32, 16, fwd, MC_FIELD,
       {{{1, 1}, {0, 0}}, {{0, 0}, {0, 0}}}, {{1, 0}, {0, 0}}, {0, 0}, 0,
       [](const Model &m, int cc, int X, int Y, int) { return m.P(*m.old_ref, cc, 1, X, Y >> 1, 1, 1); }});

  // Field dual prime with vectors outside: DMV of (vx, vy) with dmvector 0
  // in a bottom field is (h(vx), h(vy) + 1), h halving away from zero.
  for (auto &c : v) {
    if (c.expect)
      continue;
    int vx = c.PMV[0][0][0], vy = c.PMV[0][0][1];
    auto h = [](int a) { return a > 0 ? (a + 1) >> 1 : a >> 1; };
    int dx = h(vx), dy = h(vy) + 1;
    c.expect = [vx, vy, dx, dy](const Model &m, int cc, int X, int Y, int) {
      int gy = Y >> 1;
      return avg(m.P(*m.old_ref, cc, 1, X, gy, vx, vy), m.P(*m.ref, cc, 0, X, gy, dx, dy));
    };
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Modes, ReconTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           std::string n = i.param.name;
                           for (char &ch : n)
                             if (!isalnum((unsigned char)ch))
                               ch = '_';
                           return n;
                         });

// A motion type that the picture structure and direction do not allow is
// reported and leaves the macroblock as new_frame held it.
TEST(ReconInvalid, ReservedMotionTypeIsReportedAndPredictsNothing) {
  struct Bad {
    int ps, pt, mbt, mt;
  } bad[] = {
      {FRAME_PICTURE, P_TYPE, MB_FORWARD, 0},
      {TOP_FIELD, P_TYPE, MB_FORWARD, 0},
      {BOTTOM_FIELD, B_TYPE, MB_BACKWARD, MC_DMV},
      {TOP_FIELD, B_TYPE, MB_BACKWARD, 0},
  };
  for (const Bad &b : bad) {
    Case c{"invalid", CHROMA420, b.ps, b.pt, 0, 1, 16, 16, b.mbt, b.mt,
           {{{2, 2}, {2, 2}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 0}, 0,
           [](const Model &, int, int, int, int before) { return before; }};
    if (b.ps != FRAME_PICTURE)
      c.mb_y = 0;
    std::string out;
    run_case(c, &out);
    EXPECT_EQ(out, "invalid motion_type\n") << b.ps << " " << b.mt;
  }
}

// A macroblock position outside new_frame writes nothing.
TEST(ReconInvalid, MacroblockOutsideThePictureWritesNothing) {
  for (auto pos : std::vector<std::pair<int, int>>{{48, 0}, {0, 64}, {-16, 0}, {40, 8}}) {
    Case c{"outside_mb", CHROMA420, FRAME_PICTURE, P_TYPE, 0, 1, pos.first, pos.second, MB_FORWARD,
           MC_FRAME, {{{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 0}, 0,
           [](const Model &, int, int, int, int before) { return before; }};
    run_case(c);
  }
  Case c{"outside_field_mb", CHROMA420, TOP_FIELD, P_TYPE, 0, 1, 0, 32, MB_FORWARD, MC_FIELD,
         {{{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}}, {{0, 0}, {0, 0}}, {0, 0}, 0,
         [](const Model &, int, int, int, int before) { return before; }};
  run_case(c);
}

// Any macroblock of any damaged stream: random picture structures, motion
// types (reserved ones too), field selects, dual-prime differentials,
// weights and vectors far beyond the planes. Nothing outside the
// macroblock's own area of new_frame changes, and (in the sanitizer build)
// nothing outside the planes is read.
TEST(ReconRobust, RandomMacroblocksStayInTheirArea) {
  std::mt19937 rng(777);
  for (int iter = 0; iter < 3000; iter++) {
    Case c{"random", 1 + (int)(rng() % 3), 1 + (int)(rng() % 3), 2 + (int)(rng() % 2),
           (int)(rng() % 2), (int)(rng() % 2), 16 * (int)(rng() % 3), 0,
           (int)(rng() % 16) & (MB_FORWARD | MB_BACKWARD), (int)(rng() % 4),
           {}, {}, {(int)(rng() % 3) - 1, (int)(rng() % 3) - 1}, (int)(rng() % 9), nullptr};
    c.mb_y = 16 * (int)(rng() % (c.picture_structure == FRAME_PICTURE ? 4 : 2));
    for (int *v = &c.PMV[0][0][0]; v < &c.PMV[0][0][0] + 8; v++)
      *v = (rng() % 4) ? (int)(rng() % 65) - 32 : (int)(rng() % 4001) - 2000;
    for (int *f = &c.mvfs[0][0]; f < &c.mvfs[0][0] + 4; f++)
      *f = (int)(rng() % 2);
    c.expect = [](const Model &, int, int, int, int) { return -1; };  // anything inside
    std::string out;
    run_case(c, &out);
    if (HasFailure())
      FAIL() << "iteration " << iter;
  }
}

// The fast prediction (whole macroblocks inside the reference, the two
// chrominance planes in one pass) against the straightforward one, on
// random macroblocks of every picture structure, motion type, direction,
// weight, half-sample case and chroma format, with vectors that mostly keep
// the area inside the planes and sometimes reach beyond them.
TEST(ReconFast, MatchesTheReferencePathOnRandomMacroblocks) {
  std::mt19937 rng(4242);
  for (int iter = 0; iter < 4000; iter++) {
    Case c{};
    c.name = "random";
    c.chroma_format = (rng() % 4) ? CHROMA420 : 1 + (int)(rng() % 3);  // mostly the fast one
    c.picture_structure = 1 + (int)(rng() % 3);
    c.pict_type = 2 + (int)(rng() % 2);
    c.second_field = (int)(rng() % 2);
    c.top_field_first = (int)(rng() % 2);
    c.mb_x = 16 * (int)(rng() % 3);
    const int direction = 1 + (int)(rng() % 3);
    c.macroblock_type = (direction & 1 ? MB_FORWARD : 0) | (direction & 2 ? MB_BACKWARD : 0);
    c.motion_type = 1 + (int)(rng() % 3);
    c.dmvector[0] = (int)(rng() % 3) - 1;
    c.dmvector[1] = (int)(rng() % 3) - 1;
    c.weight_type = (rng() % 4) ? 0 : (int)(rng() % 9);
    c.mb_y = 16 * (int)(rng() % (c.picture_structure == FRAME_PICTURE ? 4 : 2));
    for (int *v = &c.PMV[0][0][0]; v < &c.PMV[0][0][0] + 8; v++)
      *v = (rng() % 8) ? (int)(rng() % 25) - 12 : (int)(rng() % 81) - 40;
    for (int *f = &c.mvfs[0][0]; f < &c.mvfs[0][0] + 4; f++)
      *f = (int)(rng() % 2);
    Geometry g = geometry(c.chroma_format);
    Frame o1, r1, fast, o2, r2, plain;
    std::string out_fast, out_plain;
    // Noise references, so that every rounding case of the interpolation
    // and the averaging turns up.
    const unsigned seed = (unsigned)rng();
    auto noise = [seed](int cc, int x, int y) {
      unsigned h = seed ^ (unsigned)(cc * 0x9e3779b1u) ^ (unsigned)(x * 0x85ebca6bu) ^
                   (unsigned)(y * 0xc2b2ae35u);
      h ^= h >> 15;
      h *= 0x2c1b3c6du;
      return (int)((h ^ (h >> 13)) & 255);
    };
    _mpeg2_reference_path = 1;
    auto other = [&noise](int cc, int x, int y) { return noise(cc, x + 4096, y); };
    predict(c, g, o2, r2, plain, &out_plain, noise, other);
    _mpeg2_reference_path = 0;
    predict(c, g, o1, r1, fast, &out_fast, noise, other);
    for (int cc = 0; cc < 3; cc++)
      ASSERT_EQ(fast.pl[cc], plain.pl[cc])
          << "iteration " << iter << " plane " << cc << " structure " << c.picture_structure
          << " motion_type " << c.motion_type << " type " << c.macroblock_type;
    ASSERT_EQ(out_fast, out_plain) << "iteration " << iter;
  }
}

// The worked values of the interpolation.
TEST(ReconComp, HalfSampleValues) {
  unsigned char src[2 * 4] = {10, 13, 0, 0, 20, 21, 0, 0};
  unsigned char dst[2 * 4] = {};
  recon_comp(src, dst, 4, 4, 1, 1, 0, 0, 1, 0, 0);
  EXPECT_EQ(dst[0], 12);
  recon_comp(src, dst, 4, 4, 1, 1, 0, 0, 1, 1, 0);
  EXPECT_EQ(dst[0], 16);
  unsigned char a[1] = {103}, d[1] = {100};
  recon_comp(a, d, 1, 1, 1, 1, 0, 0, 0, 0, 1);
  EXPECT_EQ(d[0], 102);
}

// The plane routine (its vector form, and its plain loops on the reference
// path) against the one-sample-at-a-time reference, over every interpolation
// case, averaging, frame and field line steps, the widths of every chroma
// format and vectors of both signs.
TEST(ReconComp, MatchesReferenceBitForBit) {
  for (int reference_path : {0, 1}) {
    _mpeg2_reference_path = reference_path;
    const int W = 64, H = 64;
    std::mt19937 rng(12345);
    std::vector<unsigned char> src(W * H), d1(W * H), d2(W * H);
    for (auto &s : src)
      s = (unsigned char)rng();
    for (int iter = 0; iter < 4000; iter++) {
      int field = rng() % 2;
      int line_step = field ? 2 * W : W, row_step = 2 * W;
      int width = (rng() % 3) == 0 ? 4 : ((rng() % 2) ? 16 : 8);
      int height = field ? ((rng() % 2) ? 16 : 8) : 8;
      int dx = (int)(rng() % 17) - 8, dy = (int)(rng() % 13) - 6;
      int x = 8 + (int)(rng() % (W - 16 - width)), y = 4 + (int)(rng() % 8);
      int average = rng() % 2;
      for (int i = 0; i < W * H; i++)
        d1[i] = d2[i] = (unsigned char)rng();
      recon_comp(src.data(), d1.data(), line_step, row_step, width, height, x, y, dx, dy, average);
      recon_comp_ref(src.data(), d2.data(), line_step, row_step, width, height, x, y, dx, dy, average);
      ASSERT_EQ(d1, d2) << "path " << reference_path << " iter " << iter << " width " << width
                        << " dx " << dx << " dy " << dy << " avg " << average;
    }
  }
  _mpeg2_reference_path = 0;
}

}  // namespace
