// A small MPEG-2 video test-stream writer: field and frame pictures, P and B
// fields of both parities, field, 16x8 and dual-prime prediction, skipped
// macroblocks, concealment vectors and every chroma format. It has its own bit
// writer and its own code tables (written out from the code tables of
// ISO/IEC 13818-2 Annex B as bit strings) and shares nothing with the
// decoder, so that the two cannot share a mistake.
#include "streamgen.h"

#include <cstdlib>

namespace streamgen {
namespace {

// ---------------------------------------------------------------------------
// Bit writer

struct Bits {
  std::vector<uint8_t> out;
  unsigned acc = 0;
  int n = 0;

  void put(unsigned value, int len) {
    for (int i = len - 1; i >= 0; i--) {
      acc = (acc << 1) | ((value >> i) & 1);
      if (++n == 8) {
        out.push_back((uint8_t)acc);
        acc = 0;
        n = 0;
      }
    }
  }
  // A code written as its bit string; spaces are ignored.
  void code(const char *s) {
    for (; *s; s++)
      if (*s == '0' || *s == '1')
        put((unsigned)(*s - '0'), 1);
  }
  void align() {
    while (n)
      put(0, 1);
  }
  void start_code(unsigned value) {
    align();
    put(0x000001, 24);
    put(value & 0xff, 8);
  }
};

// ---------------------------------------------------------------------------
// Code tables, as bit strings

// macroblock_address_increment 1..15 (B-1)
const char *const kIncrement[16] = {
    nullptr,     "1",         "011",       "010",       "0011",     "0010",
    "0001 1",    "0001 0",    "0000 111",  "0000 110",  "0000 1011", "0000 1010",
    "0000 1001", "0000 1000", "0000 0111", "0000 0110"};

// motion_code magnitudes 0..16 (B-10), the sign bit follows separately
const char *const kMotionCode[17] = {
    "1",           "01",          "001",         "0001",        "0000 11",      "0000 101",
    "0000 100",    "0000 011",    "0000 0101 1", "0000 0101 0", "0000 0100 1",  "0000 0100 01",
    "0000 0100 00", "0000 0011 11", "0000 0011 10", "0000 0011 01", "0000 0011 00"};

// dct_dc_size_luminance and dct_dc_size_chrominance 0..11 (B-12, B-13)
const char *const kDcLuma[12] = {"100",       "00",         "01",         "101",
                                 "110",       "1110",       "1111 0",     "1111 10",
                                 "1111 110",  "1111 1110",  "1111 1111 0", "1111 1111 1"};
const char *const kDcChroma[12] = {"00",        "01",          "10",           "110",
                                   "1110",      "1111 0",      "1111 10",      "1111 110",
                                   "1111 1110", "1111 1111 0", "1111 1111 10", "1111 1111 11"};

// A few coded_block_patterns (B-9): luminance blocks only
struct Cbp {
  int pattern;
  const char *code;
};
const Cbp kCbp[] = {{60, "111"}, {32, "1010"}, {16, "1011"}, {8, "1100"}, {4, "1101"}};

const char *const kEndOfBlock = "10";  // B-14

// ---------------------------------------------------------------------------

struct Rng {
  uint32_t s;
  uint32_t next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
  int range(int lo, int hi) {
    return lo + (int)(next() % (uint32_t)(hi - lo + 1));
  }
};

int halve_away(int a) {  // halving with halves rounded away from zero
  return a > 0 ? (a + 1) / 2 : -((-a + 1) / 2);
}

struct Vec {
  int x, y;
};

constexpr int kFCode = 2;  // every used f_code: vectors -32..31 half samples
constexpr int kRSize = kFCode - 1;

class Writer {
 public:
  explicit Writer(const SequencePlan &s) : plan_(s), rng_{s.seed ? s.seed : 1} {
    mbw_ = (s.width + 15) / 16;
    mbh_ = s.progressive_sequence ? (s.height + 15) / 16 : 2 * ((s.height + 31) / 32);
    cw_ = 16 * mbw_;
    ch_ = 16 * mbh_;
    sx_ = s.chroma_format == 3 ? 0 : 1;
    sy_ = s.chroma_format == 1 ? 1 : 0;
    block_count_ = s.chroma_format == 1 ? 6 : (s.chroma_format == 2 ? 8 : 12);
  }

  Stream run() {
    sequence_header();
    b_.start_code(0xB8);  // group of pictures
    b_.put(0, 1);         // drop_frame_flag
    b_.put(0, 5);
    b_.put(0, 6);
    b_.put(1, 1);  // marker
    b_.put(0, 6);
    b_.put(0, 6);
    b_.put(1, 1);  // closed_gop
    b_.put(0, 1);  // broken_link
    std::vector<int> display = display_numbers();
    int second_field = 0, frame = 0;
    for (const PicturePlan &p : plan_.pictures) {
      bool field = p.structure != 3;
      if (!field || !second_field)
        begin_frame();
      picture(p, display[frame], second_field);
      if (field && second_field)
        frame++;
      else if (!field)
        frame++;
      if (field)
        second_field = !second_field;
      if (!field || !second_field)
        end_frame(p.type == 3);
    }
    if (held_)
      stream_.frames.push_back(held_frame_);
    b_.start_code(0xB7);
    b_.align();
    stream_.bytes = b_.out;
    return stream_;
  }

 private:
  // The display position of every coded frame (temporal_reference): a B
  // frame comes out at once, a reference frame when the next one arrives.
  std::vector<int> display_numbers() const {
    std::vector<bool> is_b;
    int second_field = 0;
    for (const PicturePlan &p : plan_.pictures) {
      if (p.structure == 3 || !second_field)
        is_b.push_back(p.type == 3);
      if (p.structure != 3)
        second_field = !second_field;
    }
    std::vector<int> number(is_b.size() + 1, 0);
    int next = 0, held = -1;
    for (size_t i = 0; i < is_b.size(); i++) {
      if (is_b[i]) {
        number[i] = next++;
      } else {
        if (held >= 0)
          number[held] = next++;
        held = (int)i;
      }
    }
    if (held >= 0)
      number[held] = next++;
    return number;
  }

  // ---- headers -------------------------------------------------------------

  void sequence_header() {
    b_.start_code(0xB3);
    b_.put((unsigned)plan_.width, 12);
    b_.put((unsigned)plan_.height, 12);
    b_.put(1, 4);     // aspect ratio: square samples
    b_.put(3, 4);     // 25 frames per second
    b_.put(5000, 18);  // bit_rate_value
    b_.put(1, 1);
    b_.put(112, 10);  // vbv_buffer_size_value
    b_.put(0, 1);     // constrained_parameters_flag
    b_.put(0, 1);     // default intra matrix
    b_.put(0, 1);     // default non-intra matrix

    b_.start_code(0xB5);
    b_.put(1, 4);  // sequence extension
    int pl = plan_.chroma_format == 1 ? 0x48 : (plan_.chroma_format == 2 ? 0x85 : 0x14);
    b_.put((unsigned)pl, 8);
    b_.put((unsigned)plan_.progressive_sequence, 1);
    b_.put((unsigned)plan_.chroma_format, 2);
    b_.put(0, 2);  // size extensions
    b_.put(0, 2);
    b_.put(0, 12);  // bit_rate_extension
    b_.put(1, 1);
    b_.put(0, 8);  // vbv_buffer_size_extension
    b_.put(0, 1);  // low_delay
    b_.put(0, 2);
    b_.put(0, 5);

    if (plan_.spatial == 1) {
      b_.start_code(0xB5);
      b_.put(5, 4);  // sequence scalable extension
      b_.put(1, 2);  // scalable_mode: spatial
      b_.put(0, 4);  // layer_id
      b_.put((unsigned)plan_.width, 14);
      b_.put(1, 1);
      b_.put((unsigned)plan_.height, 14);
      b_.put(1, 5);  // horizontal m, n, vertical m, n: no resampling
      b_.put(1, 5);
      b_.put(1, 5);
      b_.put(1, 5);
    }
  }

  void picture_header(const PicturePlan &p, int temporal_reference) {
    b_.start_code(0x00);
    b_.put((unsigned)temporal_reference & 1023, 10);
    b_.put((unsigned)p.type, 3);
    b_.put(0xFFFF, 16);  // vbv_delay
    if (p.type == 2 || p.type == 3) {
      b_.put(0, 1);
      b_.put(7, 3);
    }
    if (p.type == 3) {
      b_.put(0, 1);
      b_.put(7, 3);
    }
    b_.put(0, 1);  // extra_bit_picture

    b_.start_code(0xB5);
    b_.put(8, 4);  // picture coding extension
    int fwd = (p.type != 1 || p.concealment) ? kFCode : 15;
    int bwd = p.type == 3 ? kFCode : 15;
    b_.put((unsigned)fwd, 4);
    b_.put((unsigned)fwd, 4);
    b_.put((unsigned)bwd, 4);
    b_.put((unsigned)bwd, 4);
    b_.put(0, 2);  // intra_dc_precision: 8 bits
    b_.put((unsigned)p.structure, 2);
    b_.put((unsigned)(p.structure == 3 ? p.top_field_first : 0), 1);
    b_.put((unsigned)frame_pred_frame_dct_, 1);
    b_.put((unsigned)p.concealment, 1);
    b_.put(0, 1);  // q_scale_type
    b_.put(0, 1);  // intra_vlc_format
    b_.put(0, 1);  // alternate_scan
    b_.put(0, 1);  // repeat_first_field
    int progressive_frame = plan_.progressive_sequence;
    b_.put((unsigned)progressive_frame, 1);  // chroma_420_type
    b_.put((unsigned)progressive_frame, 1);
    b_.put(0, 1);  // composite_display_flag

    if (plan_.spatial) {
      b_.start_code(0xB5);
      b_.put(9, 4);  // picture spatial scalable extension
      b_.put((unsigned)temporal_reference & 1023, 10);
      b_.put(1, 1);
      b_.put(0, 15);  // lower_layer_horizontal_offset
      b_.put(1, 1);
      b_.put(0, 15);  // lower_layer_vertical_offset
      b_.put(0, 2);   // spatial_temporal_weight_code_table_index
      b_.put((unsigned)plan_.progressive_sequence, 1);
      b_.put(0, 1);
    }
  }

  // ---- pictures ------------------------------------------------------------

  void picture(const PicturePlan &p, int temporal_reference, int second_field) {
    pict_type_ = p.type;
    structure_ = p.structure;
    field_ = p.structure != 3;
    parity_ = p.structure == 2 ? 1 : 0;
    tff_ = p.top_field_first;
    frame_pred_frame_dct_ = field_ ? 0 : (plan_.progressive_sequence ? 1 : p.frame_pred_frame_dct);
    concealment_ = p.concealment;
    same_frame_only_ = p.same_frame_only && field_ && second_field && p.type == 2;
    picture_header(p, temporal_reference);

    int rows = field_ ? mbh_ / 2 : mbh_;
    int index = 0;
    for (int row = 0; row < rows; row++) {
      b_.start_code(0x01 + row);
      b_.put(8, 5);  // quantiser_scale_code: scale 16
      b_.put(0, 1);  // extra_bit_slice
      reset_pmv();
      reset_dc();
      last_valid_ = false;
      int previous_col = -1;
      for (int col = 0; col < mbw_; col++, index++) {
        Mode m = p.modes.empty() ? Mode{K_INTRA, 0, 0} : p.modes[index % p.modes.size()];
        m = adjust(m, col, row);
        stream_.counts[m.kind]++;
        if (m.kind == K_SKIP) {
          skip();
          continue;
        }
        b_.code(kIncrement[col - previous_col]);
        previous_col = col;
        if (m.kind == K_COMPAT)
          compatible(col, row);
        else if (m.kind == K_INTRA || m.kind == K_INTRA_FDCT)
          intra(m, col, row);
        else
          predicted(m, col, row);
      }
    }
  }

  // Makes a planned mode one that this picture allows here.
  Mode adjust(Mode m, int col, int row) {
    bool edge = col == 0 || col == mbw_ - 1;
    Kind plain = field_ ? K_FIELD : K_FRAME;
    if (pict_type_ == 1 && plan_.spatial)
      return Mode{K_COMPAT, 0, 0};
    if (pict_type_ == 1)
      return Mode{m.kind == K_INTRA_FDCT && !field_ && !frame_pred_frame_dct_ ? K_INTRA_FDCT : K_INTRA,
                  0, 0};
    if (m.kind == K_INTRA_FDCT && (field_ || frame_pred_frame_dct_))
      m.kind = K_INTRA;
    if (m.kind == K_INTRA || m.kind == K_INTRA_FDCT)
      return m;
    if (pict_type_ == 2)
      m.dir = D_FWD;
    if (same_frame_only_ && (m.kind == K_SKIP || m.kind == K_DMV))
      m.kind = K_FIELD;
    if (m.dir < D_FWD || m.dir > D_BI)
      m.dir = D_FWD;
    if (m.kind == K_SKIP) {
      bool ok = !edge;
      if (ok && pict_type_ == 3)
        ok = last_valid_ && last_kind_ == plain && skip_fits(col, row);
      if (ok)
        return m;
      return Mode{plain, pict_type_ == 3 ? D_BI : D_FWD, 0};
    }
    if (m.kind == K_NOMC && pict_type_ != 2)
      m.kind = plain;
    if (frame_pred_frame_dct_ && m.kind != K_NOMC)
      m.kind = K_FRAME;
    if (m.kind == K_DMV && pict_type_ != 2)
      m.kind = K_FIELD;
    if (m.kind == K_16X8 && !field_)
      m.kind = K_FIELD;
    if (m.kind == K_FRAME && field_)
      m.kind = K_FIELD;
    return m;
  }

  // ---- intended picture ----------------------------------------------------

  void begin_frame() {
    for (int cc = 0; cc < 3; cc++) {
      size_t n = (size_t)plane_w(cc) * plane_h(cc);
      plane_[cc].assign(n, 0);
      known_[cc].assign(n, 0);
    }
  }

  void end_frame(bool b_picture) {
    Frame f;
    for (int cc = 0; cc < 3; cc++) {
      int w = cc ? plan_.width >> sx_ : plan_.width;
      int h = cc ? plan_.height >> sy_ : plan_.height;
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
          f.yuv.push_back(plane_[cc][(size_t)y * plane_w(cc) + x]);
          f.known.push_back(known_[cc][(size_t)y * plane_w(cc) + x]);
        }
    }
    if (b_picture) {
      stream_.frames.push_back(f);
    } else {
      if (held_)
        stream_.frames.push_back(held_frame_);
      held_frame_ = f;
      held_ = true;
    }
  }

  int plane_w(int cc) const {
    return cc ? cw_ >> sx_ : cw_;
  }
  int plane_h(int cc) const {
    return cc ? ch_ >> sy_ : ch_;
  }

  // Sets the samples of one flat intra block.
  void paint_block(int b, int col, int row, int field_dct, int value) {
    int cc = b < 4 ? 0 : ((b & 1) ? 2 : 1);
    int mw = cc ? 16 >> sx_ : 16, mh = cc ? 16 >> sy_ : 16;
    int x0, first, step;  // first line of the block within the macroblock, line step
    if (cc == 0) {
      x0 = 8 * (b & 1);
      first = field_dct ? (b >> 1) : 8 * (b >> 1);
    } else {
      x0 = 8 * ((b >> 3) & 1);
      int v = (b >> 1) & 1;
      if (plan_.chroma_format == 1)
        v = 0;
      first = (field_dct && plan_.chroma_format != 1) ? v : 8 * v;
      if (plan_.chroma_format != 1)
        field_dct = field_dct ? 1 : 0;
      else
        field_dct = 0;
    }
    step = field_dct ? 2 : 1;
    int pw = plane_w(cc);
    for (int r = 0; r < 8; r++) {
      int line = row * mh + first + step * r;  // line of the frame or of the field
      int y = field_ ? 2 * line + parity_ : line;
      for (int i = 0; i < 8; i++) {
        size_t at = (size_t)y * pw + col * mw + x0 + i;
        plane_[cc][at] = (uint8_t)value;
        known_[cc][at] = 1;
      }
    }
  }

  // Marks the macroblock's samples as not known (predicted).
  void forget(int col, int row) {
    for (int cc = 0; cc < 3; cc++) {
      int mw = cc ? 16 >> sx_ : 16, mh = cc ? 16 >> sy_ : 16, pw = plane_w(cc);
      for (int r = 0; r < mh; r++) {
        int line = row * mh + r;
        int y = field_ ? 2 * line + parity_ : line;
        for (int i = 0; i < mw; i++)
          known_[cc][(size_t)y * pw + col * mw + i] = 0;
      }
    }
  }

  // ---- macroblocks ---------------------------------------------------------

  void reset_pmv() {
    for (int *v = &pmv_[0][0][0]; v < &pmv_[0][0][0] + 8; v++)
      *v = 0;
  }
  void reset_dc() {
    dc_pred_[0] = dc_pred_[1] = dc_pred_[2] = 128;
  }

  void skip() {
    reset_dc();
    if (pict_type_ == 2) {
      pmv_[0][0][0] = pmv_[0][0][1] = pmv_[1][0][0] = pmv_[1][0][1] = 0;
      last_valid_ = true;
      last_kind_ = field_ ? K_FIELD : K_FRAME;
    }
  }

  void dc(int b, int value) {
    int cc = b < 4 ? 0 : ((b & 1) ? 2 : 1);
    int diff = value - dc_pred_[cc];
    dc_pred_[cc] = value;
    int a = std::abs(diff), size = 0;
    while (a >> size)
      size++;
    b_.code(cc ? kDcChroma[size] : kDcLuma[size]);
    if (size)
      b_.put((unsigned)(diff > 0 ? diff : diff + (1 << size) - 1), size);
    b_.code(kEndOfBlock);
  }

  void intra(const Mode &m, int col, int row) {
    b_.code(pict_type_ == 1 ? "1" : "0001 1");
    int field_dct = m.kind == K_INTRA_FDCT ? 1 : 0;
    if (!field_ && !frame_pred_frame_dct_)
      b_.put((unsigned)field_dct, 1);  // dct_type
    if (concealment_) {
      // one forward vector: a frame vector in frame pictures, a field vector
      // (with its field select) in field pictures; never used for display
      Vec v{rng_.range(-20, 20), rng_.range(-20, 20)};
      if (field_)
        b_.put((unsigned)rng_.range(0, 1), 1);
      vector(0, 0, v, false, nullptr);
      copy_pmv(0);
      b_.put(1, 1);  // marker bit
    } else {
      reset_pmv();
    }
    for (int b = 0; b < block_count_; b++) {
      int value = rng_.range(16, 240);
      dc(b, value);
      paint_block(b, col, row, field_dct, value);
    }
    last_valid_ = false;
  }

  // Spatial I picture (B-5): not coded, compatible: the lower layer alone.
  void compatible(int col, int row) {
    b_.code("0001");
    reset_dc();
    forget(col, row);
    last_valid_ = false;
  }

  void predicted(const Mode &m, int col, int row) {
    reset_dc();
    forget(col, row);
    bool fwd = m.kind != K_NOMC && (m.dir & D_FWD);
    bool bwd = m.kind != K_NOMC && (m.dir & D_BWD);
    int coded = m.kind == K_NOMC ? 1 : m.coded;

    // macroblock_type
    if (pict_type_ == 2)
      b_.code(m.kind == K_NOMC ? "01" : (coded ? "1" : "001"));
    else if (fwd && bwd)
      b_.code(coded ? "11" : "10");
    else if (bwd)
      b_.code(coded ? "011" : "010");
    else
      b_.code(coded ? "0011" : "0010");

    // frame_motion_type / field_motion_type
    if ((fwd || bwd) && (field_ || !frame_pred_frame_dct_)) {
      int t = 0;
      switch (m.kind) {
        case K_FIELD: t = field_ ? 1 : 1; break;
        case K_FRAME: t = 2; break;
        case K_16X8: t = 2; break;
        case K_DMV: t = 3; break;
        default: break;
      }
      b_.put((unsigned)t, 2);
    }
    if (!field_ && !frame_pred_frame_dct_ && coded)
      b_.put(0, 1);  // dct_type: frame

    if (m.kind == K_NOMC) {
      pmv_[0][0][0] = pmv_[0][0][1] = pmv_[1][0][0] = pmv_[1][0][1] = 0;
    }
    int fs[2][2] = {{parity_, parity_}, {parity_, parity_}};
    Vec mv[2][2] = {};
    for (int s = 0; s < 2; s++) {
      if (!(s == 0 ? fwd : bwd))
        continue;
      motion(m.kind, s, col, row, fs, mv);
    }
    if (coded)
      residual();

    last_valid_ = m.kind != K_NOMC;
    last_kind_ = m.kind;
    // a B skip may only repeat a field prediction from the same parity
    if (field_ && m.kind == K_FIELD)
      for (int s = 0; s < 2; s++)
        if ((m.dir >> s) & 1)
          if (fs[0][s] != parity_)
            last_valid_ = false;
    last_dir_ = m.dir;
    for (int r = 0; r < 2; r++)
      for (int s = 0; s < 2; s++)
        last_mv_[r][s] = mv[r][s];
  }

  // The vectors of one direction, chosen at random so that every area they
  // reference lies inside the reference frame.
  void motion(Kind kind, int s, int col, int row, int fs[2][2], Vec mv[2][2]) {
    int x = 16 * col;
    if (!field_ && kind == K_FRAME) {
      Vec v = pick([&](Vec c) { return fits(x, 16 * row, 16, 16, c, false); }, 32, 32);
      vector(0, s, v, false, nullptr);
      copy_pmv(s);
      mv[0][s] = mv[1][s] = v;
    } else if (!field_ && kind == K_FIELD) {
      for (int r = 0; r < 2; r++) {
        fs[r][s] = rng_.range(0, 1);
        Vec v = pick([&](Vec c) { return fits(x, 8 * row, 16, 8, c, true); }, 32, 16);
        b_.put((unsigned)fs[r][s], 1);
        vector(r, s, v, true, nullptr);
        mv[r][s] = v;
      }
    } else if (!field_ && kind == K_DMV) {
      int dm[2] = {rng_.range(-1, 1), rng_.range(-1, 1)};
      Vec v = pick(
          [&](Vec c) {
            Vec d0, d1;
            frame_dmv(c, dm, &d0, &d1);
            return fits(x, 8 * row, 16, 8, c, true) && fits(x, 8 * row, 16, 8, d0, true) &&
                   fits(x, 8 * row, 16, 8, d1, true);
          },
          32, 16);
      vector(0, 0, v, true, dm);
      copy_pmv(0);
      mv[0][0] = mv[1][0] = v;
    } else if (kind == K_FIELD) {
      fs[0][s] = fs[1][s] = field_select();
      if (pict_type_ == 3 && rng_.range(0, 1))
        fs[0][s] = fs[1][s] = parity_;  // lets later macroblocks be skipped
      Vec v = pick([&](Vec c) { return fits(x, 16 * row, 16, 16, c, true); }, 32, 32);
      b_.put((unsigned)fs[0][s], 1);
      vector(0, s, v, false, nullptr);
      copy_pmv(s);
      mv[0][s] = mv[1][s] = v;
    } else if (kind == K_16X8) {
      for (int r = 0; r < 2; r++) {
        fs[r][s] = field_select();
        Vec v = pick([&](Vec c) { return fits(x, 16 * row + 8 * r, 16, 8, c, true); }, 32, 32);
        b_.put((unsigned)fs[r][s], 1);
        vector(r, s, v, false, nullptr);
        mv[r][s] = v;
      }
    } else if (kind == K_DMV) {
      int dm[2] = {rng_.range(-1, 1), rng_.range(-1, 1)};
      Vec v = pick(
          [&](Vec c) {
            Vec d{halve_away(c.x) + dm[0], halve_away(c.y) + dm[1] + (parity_ ? 1 : -1)};
            return fits(x, 16 * row, 16, 16, c, true) && fits(x, 16 * row, 16, 16, d, true);
          },
          32, 32);
      vector(0, 0, v, false, dm);
      copy_pmv(0);
      mv[0][0] = mv[1][0] = v;
    }
  }

  int field_select() {
    return same_frame_only_ ? 1 - parity_ : rng_.range(0, 1);
  }

  // Dual-prime vectors of a frame picture: DMV[0] predicts the top field from
  // the bottom field, DMV[1] the bottom field from the top field.
  void frame_dmv(Vec v, const int dm[2], Vec *d0, Vec *d1) const {
    Vec near{halve_away(v.x) + dm[0], halve_away(v.y) + dm[1]};
    Vec far{halve_away(3 * v.x) + dm[0], halve_away(3 * v.y) + dm[1]};
    if (tff_) {
      *d0 = {near.x, near.y - 1};
      *d1 = {far.x, far.y + 1};
    } else {
      *d0 = {far.x, far.y - 1};
      *d1 = {near.x, near.y + 1};
    }
  }

  template <class Fits>
  Vec pick(Fits ok, int hrange, int vrange) {
    for (int tries = 0; tries < 200; tries++) {
      Vec v{rng_.range(-hrange, hrange - 1), rng_.range(-vrange, vrange - 1)};
      if (plan_.wild_vectors || ok(v))
        return v;
    }
    return Vec{0, 0};
  }

  // Whether a w x h area at (x, y) of the frame (or of a field) displaced by
  // v half samples lies inside the reference, for every colour component.
  bool fits(int x, int y, int w, int h, Vec v, bool field_grid) const {
    for (int cc = 0; cc < 2; cc++) {
      int ax = x, ay = y, aw = w, ah = h, vx = v.x, vy = v.y;
      int gw = plane_w(cc), gh = plane_h(cc);
      if (cc) {
        ax >>= sx_;
        aw >>= sx_;
        if (sx_)
          vx /= 2;
        ay >>= sy_;
        ah >>= sy_;
        if (sy_)
          vy /= 2;
      }
      if (field_grid)
        gh /= 2;
      int c0 = ax + (vx >> 1), r0 = ay + (vy >> 1);
      if (c0 < 0 || c0 + aw - 1 + (vx & 1) > gw - 1 || r0 < 0 || r0 + ah - 1 + (vy & 1) > gh - 1)
        return false;
    }
    return true;
  }

  // Whether the previous macroblock's prediction, repeated by a skipped
  // macroblock at this position, stays inside the references.
  bool skip_fits(int col, int row) const {
    for (int s = 0; s < 2; s++) {
      if (!((last_dir_ >> s) & 1))
        continue;
      bool ok = field_ ? fits(16 * col, 16 * row, 16, 16, last_mv_[0][s], true)
                       : fits(16 * col, 16 * row, 16, 16, last_mv_[0][s], false);
      if (!ok)
        return false;
    }
    return true;
  }

  void copy_pmv(int s) {
    pmv_[1][s][0] = pmv_[0][s][0];
    pmv_[1][s][1] = pmv_[0][s][1];
  }

  // One motion vector against its predictor. field_in_frame: a field vector
  // of a frame picture, whose predictor holds the vertical component doubled.
  void vector(int r, int s, Vec v, bool field_in_frame, const int *dm) {
    component(pmv_[r][s][0], v.x);
    if (dm)
      dmvector(dm[0]);
    component(field_in_frame ? pmv_[r][s][1] >> 1 : pmv_[r][s][1], v.y);
    if (dm)
      dmvector(dm[1]);
    pmv_[r][s][0] = v.x;
    pmv_[r][s][1] = field_in_frame ? v.y * 2 : v.y;
  }

  void component(int predictor, int value) {
    const int f = 1 << kRSize, lim = 16 * f;
    int d = value - predictor;
    while (d < -lim)
      d += 2 * lim;
    while (d >= lim)
      d -= 2 * lim;
    if (d == 0) {
      b_.code(kMotionCode[0]);
      return;
    }
    int a = std::abs(d) - 1;
    b_.code(kMotionCode[(a >> kRSize) + 1]);
    b_.put(d < 0 ? 1 : 0, 1);
    if (kRSize)
      b_.put((unsigned)(a & (f - 1)), kRSize);
  }

  void dmvector(int d) {
    b_.code(d == 0 ? "0" : (d > 0 ? "10" : "11"));
  }

  // A coded_block_pattern of luminance blocks, each block one +-1 DC
  // coefficient (+-3 per sample at quantiser scale 16).
  void residual() {
    const Cbp &c = kCbp[rng_.range(0, (int)(sizeof kCbp / sizeof kCbp[0]) - 1)];
    b_.code(c.code);
    if (plan_.chroma_format == 2)
      b_.put(0, 2);
    if (plan_.chroma_format == 3)
      b_.put(0, 6);
    for (int b = 0; b < 6; b++) {
      if (!((c.pattern >> (5 - b)) & 1))
        continue;
      b_.put(1, 1);  // first coefficient: run 0, level 1
      b_.put((unsigned)rng_.range(0, 1), 1);
      b_.code(kEndOfBlock);
    }
  }

  const SequencePlan &plan_;
  Rng rng_;
  Bits b_;
  Stream stream_;
  int mbw_, mbh_, cw_, ch_, sx_, sy_, block_count_;
  std::vector<uint8_t> plane_[3], known_[3];
  Frame held_frame_;
  bool held_ = false;

  int pict_type_ = 1, structure_ = 3, parity_ = 0, tff_ = 1;
  bool field_ = false;
  int frame_pred_frame_dct_ = 1, concealment_ = 0;
  bool same_frame_only_ = false;
  int pmv_[2][2][2] = {};
  int dc_pred_[3] = {128, 128, 128};
  bool last_valid_ = false;
  Kind last_kind_ = K_INTRA;
  int last_dir_ = 0;
  Vec last_mv_[2][2] = {};
};

}  // namespace

Stream write_sequence(const SequencePlan &plan) {
  Writer w(plan);
  return w.run();
}

// ---------------------------------------------------------------------------
// Named sequences

namespace {

const Mode kIntra{K_INTRA, 0, 0};
const Mode kIntraFdct{K_INTRA_FDCT, 0, 0};

PicturePlan pic(int type, int structure, std::vector<Mode> modes, int concealment = 0, int tff = 1) {
  PicturePlan p;
  p.type = type;
  p.structure = structure;
  p.top_field_first = tff;
  p.frame_pred_frame_dct = 0;
  p.concealment = concealment;
  p.same_frame_only = 0;
  p.modes = std::move(modes);
  return p;
}

std::vector<Mode> p_field_modes() {
  return {{K_FIELD, D_FWD, 0}, {K_SKIP, D_FWD, 0}, {K_16X8, D_FWD, 0}, {K_DMV, D_FWD, 1},
          {K_FIELD, D_FWD, 1}, {K_NOMC, D_FWD, 1}, {K_DMV, D_FWD, 0},  {K_SKIP, D_FWD, 0},
          {K_INTRA, 0, 0},     {K_16X8, D_FWD, 1}, {K_FIELD, D_FWD, 0}};
}
std::vector<Mode> b_field_modes() {
  return {{K_FIELD, D_BI, 0},  {K_16X8, D_FWD, 0}, {K_16X8, D_BWD, 1}, {K_FIELD, D_BWD, 0},
          {K_SKIP, D_BI, 0},   {K_16X8, D_BI, 1},  {K_FIELD, D_FWD, 1}, {K_SKIP, D_BI, 0},
          {K_INTRA, 0, 0},     {K_FIELD, D_BI, 1}, {K_SKIP, D_BI, 0}};
}
std::vector<Mode> p_frame_modes() {
  return {{K_FRAME, D_FWD, 0}, {K_FIELD, D_FWD, 0}, {K_DMV, D_FWD, 0}, {K_SKIP, D_FWD, 0},
          {K_FRAME, D_FWD, 1}, {K_FIELD, D_FWD, 1}, {K_NOMC, D_FWD, 1}, {K_DMV, D_FWD, 1},
          {K_INTRA, 0, 0},     {K_SKIP, D_FWD, 0},  {K_INTRA_FDCT, 0, 0}};
}
std::vector<Mode> b_frame_modes() {
  return {{K_FRAME, D_BI, 0},  {K_FIELD, D_BWD, 0}, {K_SKIP, D_BI, 0},  {K_FRAME, D_FWD, 1},
          {K_FIELD, D_BI, 1},  {K_FRAME, D_BWD, 0}, {K_SKIP, D_BI, 0},  {K_FIELD, D_FWD, 0},
          {K_INTRA, 0, 0},     {K_FRAME, D_BI, 1},  {K_SKIP, D_BI, 0}};
}

// Field pictures in coding order I-top/P-bottom, P-bottom/P-top, B-top/
// B-bottom, B-bottom/B-top, P-top/P-bottom: intra field pairs (and an I/P
// pair whose second field predicts from its first), P and B fields of both
// parities and both field orders.
SequencePlan field_sequence(int chroma_format, unsigned seed) {
  SequencePlan s;
  s.width = 64;
  s.height = 64;
  s.chroma_format = chroma_format;
  s.progressive_sequence = 0;
  s.seed = seed;
  PicturePlan first_p = pic(2, 2, p_field_modes());
  first_p.same_frame_only = 1;
  s.pictures = {
      pic(1, 1, {kIntra}),        first_p,                     // displayed 0
      pic(2, 2, p_field_modes()), pic(2, 1, p_field_modes()),  // 3
      pic(3, 1, b_field_modes()), pic(3, 2, b_field_modes()),  // 1
      pic(3, 2, b_field_modes()), pic(3, 1, b_field_modes()),  // 2
      pic(1, 1, {kIntra}),        pic(1, 2, {kIntra}),         // 5
      pic(3, 1, b_field_modes()), pic(3, 2, b_field_modes()),  // 4
      pic(2, 1, p_field_modes()), pic(2, 2, p_field_modes()),  // 6
  };
  return s;
}

// Interlaced frame pictures: field DCT, field and dual-prime prediction in
// frame pictures, B frames with field prediction; both field orders.
SequencePlan frame_sequence(int chroma_format, unsigned seed) {
  SequencePlan s;
  s.width = 64;
  s.height = 64;
  s.chroma_format = chroma_format;
  s.progressive_sequence = 0;
  s.seed = seed;
  s.pictures = {
      pic(1, 3, {kIntra, kIntraFdct, kIntra}),
      pic(2, 3, p_frame_modes(), 0, 1),
      pic(3, 3, b_frame_modes(), 0, 0),
      pic(3, 3, b_frame_modes(), 0, 1),
      pic(2, 3, p_frame_modes(), 0, 0),
      pic(3, 3, b_frame_modes(), 0, 1),
  };
  return s;
}

// Concealment motion vectors in intra frame and field pictures, followed by
// predicted pictures that show the intra pictures decoded right.
SequencePlan concealment_sequence(unsigned seed) {
  SequencePlan s;
  s.width = 64;
  s.height = 64;
  s.chroma_format = 1;
  s.progressive_sequence = 0;
  s.seed = seed;
  s.pictures = {
      pic(1, 3, {kIntra, kIntraFdct}, 1),
      pic(2, 3, p_frame_modes(), 1),
      pic(1, 1, {kIntra}, 1),
      pic(1, 2, {kIntra}, 1),
      pic(2, 2, p_field_modes(), 1),
      pic(2, 1, p_field_modes(), 1),
  };
  return s;
}

}  // namespace

std::vector<std::string> sequence_names() {
  return {"fields420", "fields422", "fields444", "frames420", "frames422", "frames444",
          "concealment"};
}

SequencePlan named_sequence(const std::string &name) {
  if (name == "fields420")
    return field_sequence(1, 11);
  if (name == "fields422")
    return field_sequence(2, 12);
  if (name == "fields444")
    return field_sequence(3, 13);
  if (name == "frames420")
    return frame_sequence(1, 21);
  if (name == "frames422")
    return frame_sequence(2, 22);
  if (name == "frames444")
    return frame_sequence(3, 23);
  if (name == "outside") {
    SequencePlan s = field_sequence(1, 41);
    std::vector<PicturePlan> frames = frame_sequence(1, 41).pictures;
    s.pictures.insert(s.pictures.end(), frames.begin(), frames.end());
    s.wild_vectors = 1;
    return s;
  }
  if (name == "spatial" || name == "spatial_no_extension") {
    SequencePlan s;
    s.width = 64;
    s.height = 48;
    s.chroma_format = 1;
    s.progressive_sequence = 1;
    s.seed = 51;
    s.spatial = name == "spatial" ? 1 : 2;
    s.pictures = {pic(1, 3, {kIntra}), pic(1, 3, {kIntra})};
    return s;
  }
  if (name == "concealment")
    return concealment_sequence(31);
  return SequencePlan{};
}

}  // namespace streamgen
