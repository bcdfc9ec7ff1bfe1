// Coefficient blocks: the code tables against the standard's code lists
// (every 16-bit peek), blocks encoded from those lists and decoded by the
// four routines, inverse quantisation, escapes, errors, saturation and
// mismatch control, and random input that must never leave the block range.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dcttab.h"
#include "getblk.h"
#include "store.h"
#include "stream_helpers.h"

namespace {

constexpr int kEOB = DCT_EOB, kESC = DCT_ESC;

// One code word without its sign bit: bits, run, level.
struct DctCode {
  const char *bits;
  int run;
  int level;
};

// Table zero (every coefficient but the first of a non-intra block), codes
// of up to 10 bits.
const std::vector<DctCode> kTable0Short = {
    {"10", kEOB, 0}, {"11", 0, 1}, {"011", 1, 1}, {"0100", 0, 2}, {"0101", 2, 1}, {"00101", 0, 3},
    {"00111", 3, 1}, {"00110", 4, 1}, {"000110", 1, 2}, {"000111", 5, 1}, {"000101", 6, 1},
    {"000100", 7, 1}, {"0000110", 0, 4}, {"0000100", 2, 2}, {"0000111", 8, 1}, {"0000101", 9, 1},
    {"000001", kESC, 0}, {"00100110", 0, 5}, {"00100001", 0, 6}, {"00100101", 1, 3},
    {"00100100", 3, 2}, {"00100111", 10, 1}, {"00100011", 11, 1}, {"00100010", 12, 1},
    {"00100000", 13, 1}, {"0000001010", 0, 7}, {"0000001100", 1, 4}, {"0000001011", 2, 3},
    {"0000001111", 4, 2}, {"0000001001", 5, 2}, {"0000001110", 14, 1}, {"0000001101", 15, 1},
    {"0000001000", 16, 1},
};
// Codes of 12 to 16 bits: table zero, and table one where it has no shorter code.
const std::vector<DctCode> kLong = {
    {"000000011101", 0, 8}, {"000000011000", 0, 9}, {"000000010011", 0, 10},
    {"000000010000", 0, 11}, {"000000011011", 1, 5}, {"000000010100", 2, 4}, {"000000011100", 3, 3},
    {"000000010010", 4, 3}, {"000000011110", 6, 2}, {"000000010101", 7, 2}, {"000000010001", 8, 2},
    {"000000011111", 17, 1}, {"000000011010", 18, 1}, {"000000011001", 19, 1},
    {"000000010111", 20, 1}, {"000000010110", 21, 1}, {"0000000011010", 0, 12},
    {"0000000011001", 0, 13}, {"0000000011000", 0, 14}, {"0000000010111", 0, 15},
    {"0000000010110", 1, 6}, {"0000000010101", 1, 7}, {"0000000010100", 2, 5},
    {"0000000010011", 3, 4}, {"0000000010010", 5, 3}, {"0000000010001", 9, 2},
    {"0000000010000", 10, 2}, {"0000000011111", 22, 1}, {"0000000011110", 23, 1},
    {"0000000011101", 24, 1}, {"0000000011100", 25, 1}, {"0000000011011", 26, 1},
    {"00000000011111", 0, 16}, {"00000000011110", 0, 17}, {"00000000011101", 0, 18},
    {"00000000011100", 0, 19}, {"00000000011011", 0, 20}, {"00000000011010", 0, 21},
    {"00000000011001", 0, 22}, {"00000000011000", 0, 23}, {"00000000010111", 0, 24},
    {"00000000010110", 0, 25}, {"00000000010101", 0, 26}, {"00000000010100", 0, 27},
    {"00000000010011", 0, 28}, {"00000000010010", 0, 29}, {"00000000010001", 0, 30},
    {"00000000010000", 0, 31}, {"000000000011000", 0, 32}, {"000000000010111", 0, 33},
    {"000000000010110", 0, 34}, {"000000000010101", 0, 35}, {"000000000010100", 0, 36},
    {"000000000010011", 0, 37}, {"000000000010010", 0, 38}, {"000000000010001", 0, 39},
    {"000000000010000", 0, 40}, {"000000000011111", 1, 8}, {"000000000011110", 1, 9},
    {"000000000011101", 1, 10}, {"000000000011100", 1, 11}, {"000000000011011", 1, 12},
    {"000000000011010", 1, 13}, {"000000000011001", 1, 14}, {"0000000000010011", 1, 15},
    {"0000000000010010", 1, 16}, {"0000000000010001", 1, 17}, {"0000000000010000", 1, 18},
    {"0000000000010100", 6, 3}, {"0000000000011010", 11, 2}, {"0000000000011001", 12, 2},
    {"0000000000011000", 13, 2}, {"0000000000010111", 14, 2}, {"0000000000010110", 15, 2},
    {"0000000000010101", 16, 2}, {"0000000000011111", 27, 1}, {"0000000000011110", 28, 1},
    {"0000000000011101", 29, 1}, {"0000000000011100", 30, 1}, {"0000000000011011", 31, 1},
};
// Table one, codes of up to 10 bits.
const std::vector<DctCode> kTable1Short = {
    {"0110", kEOB, 0}, {"10", 0, 1}, {"010", 1, 1}, {"110", 0, 2}, {"00101", 2, 1}, {"0111", 0, 3},
    {"00111", 3, 1}, {"000110", 4, 1}, {"00110", 1, 2}, {"000111", 5, 1}, {"0000110", 6, 1},
    {"0000100", 7, 1}, {"11100", 0, 4}, {"0000111", 2, 2}, {"0000101", 8, 1}, {"1111000", 9, 1},
    {"000001", kESC, 0}, {"11101", 0, 5}, {"000101", 0, 6}, {"1111001", 1, 3}, {"00100110", 3, 2},
    {"1111010", 10, 1}, {"00100001", 11, 1}, {"00100101", 12, 1}, {"00100100", 13, 1},
    {"000100", 0, 7}, {"00100111", 1, 4}, {"11111100", 2, 3}, {"11111101", 4, 2},
    {"000000100", 5, 2}, {"000000101", 14, 1}, {"000000111", 15, 1}, {"0000001101", 16, 1},
    {"1111011", 0, 8}, {"1111100", 0, 9}, {"00100011", 0, 10}, {"00100010", 0, 11},
    {"00100000", 1, 5}, {"0000001100", 2, 4}, {"11111010", 0, 12}, {"11111011", 0, 13},
    {"11111110", 0, 14}, {"11111111", 0, 15},
};

std::vector<DctCode> table0() {
  std::vector<DctCode> t = kTable0Short;
  t.insert(t.end(), kLong.begin(), kLong.end());
  return t;
}

// Table zero for the first coefficient of a non-intra block: "1" is run 0,
// level 1, and there is no end of block.
std::vector<DctCode> table0_first() {
  std::vector<DctCode> t = {{"1", 0, 1}};
  for (const DctCode &c : table0())
    if (c.bits[0] == '0')
      t.push_back(c);
  return t;
}

// Table one as the standard lists it.
std::vector<DctCode> table1() {
  std::vector<DctCode> t = kTable1Short;
  for (const DctCode &c : kLong) {
    bool shorter = false;
    for (const DctCode &s : kTable1Short)
      shorter |= s.run == c.run && s.level == c.level;
    if (!shorter)
      t.push_back(c);
  }
  return t;
}

// The code of the list that begins the 16-bit value w, or null.
const DctCode *match16(const std::vector<DctCode> &list, unsigned w) {
  for (const DctCode &c : list) {
    int n = (int)std::string(c.bits).size();
    unsigned code = 0;
    for (int k = 0; k < n; k++)
      code = 2 * code + (c.bits[k] == '1');
    if ((w >> (16 - n)) == code)
      return &c;
  }
  return nullptr;
}

// Which routine decodes a block.
enum Kind { MPEG1_INTRA, MPEG1_INTER, MPEG2_INTRA, MPEG2_INTER };
bool is_intra(Kind k) { return k == MPEG1_INTRA || k == MPEG2_INTRA; }
bool is_mpeg2(Kind k) { return k == MPEG2_INTRA || k == MPEG2_INTER; }

// Picture and layer settings a block is decoded with.
struct BlockSetup {
  Kind kind = MPEG2_INTER;
  int block_number = 0;
  int quantiser_scale = 8;
  int weight = 16;         // every entry of the matrix the block uses
  int other_weight = 99;   // every entry of the other three matrices
  int intra_vlc_format = 0;
  int alternate_scan = 0;
  int intra_dc_precision = 0;
  int chroma_format = CHROMA420;
  int dc_pred[3] = {0, 0, 0};
};

const int *matrix_used(const LayerInput *ld, const BlockSetup &su) {
  bool chroma = su.block_number >= 4 && su.chroma_format != CHROMA420 && is_mpeg2(su.kind);
  if (is_intra(su.kind))
    return chroma ? ld->chroma_intra_quantiser_matrix : ld->intra_quantiser_matrix;
  return chroma ? ld->chroma_non_intra_quantiser_matrix : ld->non_intra_quantiser_matrix;
}

struct Decoded {
  int16_t block[64];
  int consumed;
  int fault;
  int dc_pred[3];
  int sum;  // what an MPEG-2 routine returned
  std::string errors;
};

std::vector<uint8_t> to_bytes(const std::string &bits) {
  BitWriter w;
  for (char c : bits)
    if (c == '0' || c == '1')
      w.put(c == '1', 1);
  w.put(0, 24);
  return w.bytes;
}

void configure(TestStream &s, const BlockSetup &su) {
  LayerInput *ld = s.ld();
  for (int i = 0; i < 64; i++) {
    ld->intra_quantiser_matrix[i] = ld->non_intra_quantiser_matrix[i] = su.other_weight;
    ld->chroma_intra_quantiser_matrix[i] = su.other_weight;
    ld->chroma_non_intra_quantiser_matrix[i] = su.other_weight;
  }
  int *used = const_cast<int *>(matrix_used(ld, su));
  for (int i = 0; i < 64; i++)
    used[i] = su.weight;
  ld->quantiser_scale = su.quantiser_scale;
  ld->alternate_scan = su.alternate_scan;
  ld->mpeg2 = is_mpeg2(su.kind);
  s.state->intra_vlc_format = su.intra_vlc_format;
  s.state->intra_dc_precision = su.intra_dc_precision;
  s.state->chroma_format = su.chroma_format;
}

// Runs one routine on the block of the current layer; returns what an MPEG-2
// routine returns (the sum of the coefficients it stored), 0 for MPEG-1.
int run_routine(const BlockSetup &su, int dc_pred[3], DecoderState *state) {
  switch (su.kind) {
  case MPEG1_INTRA: getintrablock(su.block_number, dc_pred, state); break;
  case MPEG1_INTER: getinterblock(su.block_number, state); break;
  case MPEG2_INTRA: return getmpg2intrablock(su.block_number, dc_pred, state);
  case MPEG2_INTER: return getmpg2interblock(su.block_number, state);
  }
  return 0;
}

int block_sum(const int16_t *block) {
  int sum = 0;
  for (int j = 0; j < 64; j++)
    sum += block[j];
  return sum;
}

Decoded decode(const BlockSetup &su, const std::string &bits) {
  TestStream s(to_bytes(bits));
  configure(s, su);
  Decoded d;
  std::copy(su.dc_pred, su.dc_pred + 3, d.dc_pred);
  testing::internal::CaptureStderr();
  d.sum = run_routine(su, d.dc_pred, s.state);
  d.errors = testing::internal::GetCapturedStderr();
  std::copy(s.ld()->block[su.block_number], s.ld()->block[su.block_number] + 64, d.block);
  d.consumed = s.ld()->bits_consumed;
  d.fault = s.state->fault;
  return d;
}

// Bits of value v in n bits (two's complement for negative v).
std::string bits_of(int v, int n) {
  std::string s;
  for (int k = n - 1; k >= 0; k--)
    s += ((v >> k) & 1) ? '1' : '0';
  return s;
}

// The bits of one coefficient as an encoder writes them.
std::string encode(const std::vector<DctCode> &list, int run, int level, bool mpeg2) {
  for (const DctCode &c : list)
    if (c.run == run && c.level == std::abs(level))
      return std::string(c.bits) + (level < 0 ? "1" : "0");
  std::string s = "000001" + bits_of(run, 6);
  if (mpeg2)
    return s + bits_of(level, 12);
  if (level >= -127 && level <= 127)
    return s + bits_of(level, 8);
  return s + (level > 0 ? "00000000" + bits_of(level, 8) : "10000000" + bits_of(level + 256, 8));
}

// The stored value of a coefficient of magnitude m and weight w.
int dequantise(Kind kind, int level, int qscale, int w) {
  int m = std::abs(level);
  int d;
  switch (kind) {
  case MPEG1_INTRA:
  case MPEG1_INTER:
    d = kind == MPEG1_INTRA ? (m * qscale * w) >> 3 : ((2 * m + 1) * qscale * w) >> 4;
    if (d != 0)
      d = (d - 1) | 1;
    return level < 0 ? std::max(-d, -2048) : std::min(d, 2047);
  default:
    d = kind == MPEG2_INTRA ? (m * qscale * w) >> 4 : ((2 * m + 1) * qscale * w) >> 5;
    return level < 0 ? std::max(-d, -2048) : std::min(d, 2047);
  }
}

// The bits of a random block for the setup (intra blocks with a DC of a
// random size and differential): short runs and small levels mostly, long runs, large levels and escapes
// now and then, and end of block; expect receives the dequantised values at
// their natural positions. With long_codes about every fourth coefficient
// is one of the run/levels of the codes of 12 to 16 bits.
std::string random_block(std::mt19937 &rng, const BlockSetup &su, int expect[64],
                         bool long_codes = false) {
  static const std::vector<DctCode> t0 = table0(), first = table0_first(), t1 = table1();
  const unsigned char *scan =
      is_mpeg2(su.kind) && su.alternate_scan ? _mpeg2_alternate_scan : _mpeg2_zig_zag_scan;
  const std::vector<DctCode> &next = su.kind == MPEG2_INTRA && su.intra_vlc_format ? t1 : t0;
  std::string bits;
  int i = 0;
  if (is_intra(su.kind)) {
    static const char *const luma[12] = {"100", "00", "01", "101", "110", "1110", "11110",
                                         "111110", "1111110", "11111110", "111111110",
                                         "111111111"};
    static const char *const chroma[12] = {"00", "01", "10", "110", "1110", "11110", "111110",
                                           "1111110", "11111110", "111111110", "1111111110",
                                           "1111111111"};
    const int size = (int)(rng() % 12);
    bits = (su.block_number < 4 ? luma : chroma)[size] + bits_of((int)rng(), size);
    i = 1;
  }
  // a non-intra block holds at least one coefficient (no end of block first)
  int coefficients = (int)(rng() % 20) + (is_intra(su.kind) ? 0 : 1);
  for (int k = 0; k < coefficients && i < 64; k++) {
    int run = (int)(rng() % 4 == 0 ? rng() % 40 : rng() % 3);
    if (i + run > 63)
      run = 63 - i;
    int max_level = is_mpeg2(su.kind) ? 2047 : 255;
    int level = 1 + (int)(rng() % 8 == 0 ? rng() % max_level : rng() % 6);
    if (long_codes && rng() % 4 == 0) {
      const DctCode &c = kLong[rng() % kLong.size()];
      if (i + c.run <= 63) {
        run = c.run;
        level = c.level;
      }
    }
    if (rng() % 2)
      level = -level;
    const std::vector<DctCode> &list = (!is_intra(su.kind) && i == 0) ? first : next;
    bits += encode(list, run, level, is_mpeg2(su.kind));
    i += run;
    expect[scan[i]] = dequantise(su.kind, level, su.quantiser_scale, su.weight);
    i++;
  }
  const DctCode *eob = nullptr;
  for (const DctCode &c : next)
    if (c.run == kEOB)
      eob = &c;
  return bits + eob->bits;
}

}  // namespace

// The code lists have the standard's shape: prefix-free, each run/level
// once, and unused space only where the standard has none (sixteen 16-bit
// patterns of twelve or more leading zeros; in table one also the long
// codes of the run/levels it codes shorter).
TEST(CoefficientTables, CodeListsHaveTheStandardsShape) {
  struct Shape {
    const char *name;
    std::vector<DctCode> list;
    int unused;
  };
  const Shape shapes[] = {{"table zero", table0(), 16},
                          {"table zero, first", table0_first(), 16},
                          {"table one", table1(), 16 + 6 * 16 + 4 * 8}};
  for (const Shape &sh : shapes) {
    long covered = 0;
    std::map<std::pair<int, int>, int> seen;
    for (const DctCode &a : sh.list) {
      std::string sa = a.bits;
      ASSERT_LE(sa.size(), 16u);
      covered += 1L << (16 - sa.size());
      seen[{a.run, a.level}]++;
      for (const DctCode &b : sh.list) {
        if (&a == &b)
          continue;
        EXPECT_NE(std::string(b.bits).rfind(sa, 0), 0u) << sh.name << ": " << sa << " begins " << b.bits;
      }
    }
    EXPECT_EQ(65536 - covered, sh.unused) << sh.name;
    for (const auto &kv : seen)
      EXPECT_EQ(kv.second, 1) << sh.name << " run " << kv.first.first << " level " << kv.first.second;
  }
  EXPECT_EQ(table0().size(), 113u);  // 111 run/levels, end of block, escape
}

// Every 16-bit peek finds, through the lookups the routines use, the code
// of the list that begins it; peeks below 16 find none. Table one's long
// codes come from the shared tables, so where table one has no code the
// lookup gives table zero's.
TEST(CoefficientTables, EveryPeekFindsItsCode) {
  const std::vector<DctCode> t0 = table0(), first = table0_first(), t1 = table1();
  for (unsigned w = 0; w < 65536; w++) {
    struct Probe {
      const char *name;
      const DctEntry *got;
      const DctCode *want;
    };
    const DctCode *t1_want = match16(t1, w);
    if (t1_want == nullptr)
      t1_want = match16(t0, w);
    const Probe probes[] = {{"table zero", dct_lookup_table0(w, false), match16(t0, w)},
                            {"first", dct_lookup_table0(w, true), match16(first, w)},
                            {"table one", dct_lookup_table1(w), t1_want}};
    for (const Probe &p : probes) {
      ASSERT_EQ(p.got == nullptr, p.want == nullptr) << p.name << " peek " << w;
      if (p.got == nullptr)
        continue;
      ASSERT_EQ(p.got->run, p.want->run) << p.name << " peek " << w;
      ASSERT_EQ(p.got->level, p.want->level) << p.name << " peek " << w;
      ASSERT_EQ(p.got->length, std::string(p.want->bits).size()) << p.name << " peek " << w;
    }
    ASSERT_EQ(w < 16, match16(t0, w) == nullptr);
  }
}

// Random blocks written with the code lists (escapes where a run/level has
// no code) decode to the dequantised coefficients at their scan positions,
// in all four routines and with both scans and both intra tables.
TEST(CoefficientBlocks, EncodedBlocksDecodeExactly) {
  std::mt19937 rng(1234);
  for (int n = 0; n < 4000; n++) {
    BlockSetup su;
    su.kind = (Kind)(n % 4);
    su.block_number = (int)(rng() % 6);
    su.quantiser_scale = 1 + (int)(rng() % (is_mpeg2(su.kind) ? 112 : 31));
    su.weight = 1 + (int)(rng() % 255);
    su.intra_vlc_format = su.kind == MPEG2_INTRA ? (int)(rng() % 2) : 0;
    su.alternate_scan = (int)(rng() % 2);  // MPEG-1 must ignore it
    int expect[64] = {0};
    const std::string bits = random_block(rng, su, expect);

    Decoded d = decode(su, bits);
    ASSERT_EQ(d.fault, 0) << "block " << n << ": " << d.errors << bits;
    ASSERT_EQ(d.consumed, (int)bits.size()) << "block " << n;
    for (int j = 1; j < 64; j++)
      ASSERT_EQ(d.block[j], expect[j]) << "block " << n << " position " << j;
    if (!is_intra(su.kind)) {
      ASSERT_EQ(d.block[0], expect[0]) << "block " << n;
    }
    // The mismatch control of the reconstruction takes this sum.
    if (is_mpeg2(su.kind)) {
      ASSERT_EQ(d.sum, block_sum(d.block)) << "block " << n;
    }
  }
}

// Worked values of inverse quantisation, escapes and DC.
TEST(CoefficientBlocks, WorkedValues) {
  struct Case {
    const char *what;
    BlockSetup su;
    const char *bits;
    int position;  // natural-order position checked
    int value;
  };
  auto setup = [](Kind kind, int scale, int weight) {
    BlockSetup su;
    su.kind = kind;
    su.quantiser_scale = scale;
    su.weight = weight;
    return su;
  };
  const Case cases[] = {
      // intra: DC size 0 ("100"), then coefficients; position 1 is scan index 1
      {"MPEG-1 intra level 1", setup(MPEG1_INTRA, 8, 16), "100 110 10", 1, 15},
      {"MPEG-1 intra level 3", setup(MPEG1_INTRA, 2, 16), "100 001010 10", 1, 11},
      {"MPEG-1 non-intra level 1", setup(MPEG1_INTER, 8, 16), "10 10", 0, 23},
      {"MPEG-1 non-intra level -1", setup(MPEG1_INTER, 8, 16), "11 10", 0, -23},
      {"MPEG-1 escape 0, 200", setup(MPEG1_INTRA, 1, 8), "100 000001 000000 00000000 11001000 10",
       1, 199},
      {"MPEG-1 escape 128, 56", setup(MPEG1_INTRA, 1, 8),
       "100 000001 000000 10000000 00111000 10", 1, -199},
      {"MPEG-1 escape 255", setup(MPEG1_INTRA, 1, 8), "100 000001 000000 11111111 10", 1, -1},
      {"MPEG-1 escape 0, 0", setup(MPEG1_INTRA, 1, 8), "100 000001 000000 00000000 00000000 10",
       1, 0},
      {"MPEG-1 largest", setup(MPEG1_INTRA, 31, 255), "100 000001 000000 00000000 11111111 10",
       1, 2047},
      {"MPEG-1 largest negative", setup(MPEG1_INTRA, 31, 255),
       "100 000001 000000 10000000 00000001 10", 1, -2048},
      {"MPEG-2 intra level 1", setup(MPEG2_INTRA, 8, 16), "100 110 10", 1, 8},
      {"MPEG-2 non-intra level 1", setup(MPEG2_INTER, 8, 16), "10 10", 0, 12},
      {"MPEG-2 escape 4095", setup(MPEG2_INTRA, 16, 16), "100 000001 000000 111111111111 10",
       1, -16},
      {"MPEG-2 escape 2049", setup(MPEG2_INTRA, 1, 16), "100 000001 000000 100000000001 10", 1,
       -2047},
      {"MPEG-2 saturates at full width", setup(MPEG2_INTRA, 112, 255),
       "100 000001 000000 011111111111 10", 1, 2047},
      {"MPEG-2 negative saturation", setup(MPEG2_INTER, 112, 255),
       "000001 000000 100000000001 10", 0, -2048},
      {"run to position 63", setup(MPEG2_INTER, 16, 16), "000001 111111 000000000001 10", 63,
       24},
      {"intra run to position 63", setup(MPEG1_INTRA, 1, 8), "100 000001 111110 00000011 10",
       63, 3},
  };
  for (const Case &c : cases) {
    Decoded d = decode(c.su, c.bits);
    EXPECT_EQ(d.fault, 0) << c.what << ": " << d.errors;
    EXPECT_EQ(d.block[c.position], c.value) << c.what;
    int nonzero = 0;
    for (int j = 0; j < 64; j++)
      nonzero += d.block[j] != 0;
    EXPECT_LE(nonzero, 1) << c.what;
  }
}

// The intra DC: which predictor each block number uses, the precision
// shift, and a block of DC only.
TEST(CoefficientBlocks, IntraDC) {
  struct Case {
    const char *what;
    Kind kind;
    int block_number;
    int chroma_format;
    int precision;
    const char *bits;  // DC size code and differential, then end of block
    int pred_index;
    int pred;
    int dc;
  };
  const Case cases[] = {
      {"MPEG-1 luma +3", MPEG1_INTRA, 2, CHROMA420, 0, "01 11 10", 0, 3, 24},
      {"MPEG-1 block 4 is Cb", MPEG1_INTRA, 4, CHROMA420, 0, "10 00 10", 1, -3, -24},
      {"MPEG-1 block 5 is Cr", MPEG1_INTRA, 5, CHROMA420, 0, "01 0 10", 2, -1, -8},
      {"MPEG-2 precision 0", MPEG2_INTRA, 0, CHROMA420, 0, "01 11 10", 0, 3, 24},
      {"MPEG-2 precision 3", MPEG2_INTRA, 0, CHROMA420, 3, "01 11 10", 0, 3, 3},
      {"MPEG-2 4:2:2 block 6 is Cb", MPEG2_INTRA, 6, CHROMA422, 1, "10 10 10", 1, 2, 8},
      {"MPEG-2 4:2:2 block 7 is Cr", MPEG2_INTRA, 7, CHROMA422, 2, "10 10 10", 2, 2, 4},
  };
  for (const Case &c : cases) {
    BlockSetup su;
    su.kind = c.kind;
    su.block_number = c.block_number;
    su.chroma_format = c.chroma_format;
    su.intra_dc_precision = c.precision;
    su.dc_pred[c.pred_index] = 100;
    Decoded d = decode(su, c.bits);
    EXPECT_EQ(d.fault, 0) << c.what;
    EXPECT_EQ(d.consumed, (int)std::count_if(c.bits, c.bits + strlen(c.bits),
                                             [](char ch) { return ch != ' '; }))
        << c.what;
    // the predictor accumulates: 100 plus the differential
    int scale = c.kind == MPEG1_INTRA ? 8 : 1 << (3 - c.precision);
    EXPECT_EQ(d.block[0], (100 + c.pred) * scale) << c.what;
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(d.dc_pred[k], k == c.pred_index ? 100 + c.pred : 0) << c.what << " predictor " << k;
    for (int j = 1; j < 64; j++)
      EXPECT_EQ(d.block[j], 0) << c.what;
  }
}

// A corrupt MPEG-1 stream can drive the DC predictor far out of range; the
// stored DC is clamped like every other coefficient.
TEST(CoefficientBlocks, OutOfRangeDCIsClamped) {
  for (Kind kind : {MPEG1_INTRA, MPEG2_INTRA}) {
    BlockSetup su;
    su.kind = kind;
    su.dc_pred[0] = 5000;
    EXPECT_EQ(decode(su, "100 10").block[0], 2047);
    su.dc_pred[0] = -5000;
    EXPECT_EQ(decode(su, "100 10").block[0], -2048);
  }
}

// Scan order: MPEG-2 follows alternate_scan, MPEG-1 always zig-zag; the
// second coefficient (scan index 2) lands at 8 in zig-zag and at 16 in the
// alternate scan.
TEST(CoefficientBlocks, ScanOrder) {
  struct Case {
    Kind kind;
    int alternate;
    int position;
  };
  const Case cases[] = {{MPEG2_INTER, 0, 8}, {MPEG2_INTER, 1, 16}, {MPEG1_INTER, 1, 8},
                        {MPEG2_INTRA, 1, 16}, {MPEG1_INTRA, 1, 8}};
  for (const Case &c : cases) {
    BlockSetup su;
    su.kind = c.kind;
    su.alternate_scan = c.alternate;
    // non-intra: "1 0" at index 0, then "011 0" (run 1) to index 2; intra:
    // DC, then "011 0" (run 1) to index 2
    Decoded d = decode(su, is_intra(c.kind) ? "100 0110 10" : "10 0110 10");
    EXPECT_EQ(d.fault, 0);
    EXPECT_NE(d.block[c.position], 0) << c.kind << " alternate " << c.alternate;
  }
}

// Which matrix weights which block.
TEST(CoefficientBlocks, MatrixChoice) {
  struct Case {
    Kind kind;
    int block_number;
    int chroma_format;
  };
  const Case cases[] = {{MPEG2_INTRA, 4, CHROMA420}, {MPEG2_INTRA, 4, CHROMA422},
                        {MPEG2_INTRA, 7, CHROMA422}, {MPEG2_INTRA, 11, CHROMA444},
                        {MPEG2_INTRA, 3, CHROMA444}, {MPEG2_INTER, 5, CHROMA420},
                        {MPEG2_INTER, 6, CHROMA422}, {MPEG2_INTER, 0, CHROMA444},
                        {MPEG1_INTRA, 5, CHROMA420}, {MPEG1_INTER, 4, CHROMA420}};
  for (const Case &c : cases) {
    BlockSetup su;
    su.kind = c.kind;
    su.block_number = c.block_number;
    su.chroma_format = c.chroma_format;
    su.quantiser_scale = 2;
    su.weight = 16;  // matrix_used() gets 16, every other matrix 99
    std::string bits = is_intra(c.kind) ? (c.block_number < 4 ? "100 110 10" : "00 110 10")
                                        : "10 10";
    Decoded d = decode(su, bits);
    int position = is_intra(c.kind) ? 1 : 0;
    EXPECT_EQ(d.block[position], dequantise(c.kind, 1, 2, 16))
        << c.kind << " block " << c.block_number << " chroma " << c.chroma_format;
  }
}

// Table one's end of block and codes in an MPEG-2 intra block; MPEG-2
// non-intra blocks keep table zero whatever intra_vlc_format says.
TEST(CoefficientBlocks, TableOneOnlyForMPEG2Intra) {
  BlockSetup su;
  su.kind = MPEG2_INTRA;
  su.intra_vlc_format = 1;
  Decoded d = decode(su, "100 110 1 0110");  // (0,2) negative, end of block
  EXPECT_EQ(d.fault, 0);
  EXPECT_EQ(d.consumed, 11);
  EXPECT_EQ(d.block[1], -dequantise(MPEG2_INTRA, 2, 8, 16));
  su.kind = MPEG2_INTER;
  d = decode(su, "011 0 10");  // table zero: (1,1) then end of block
  EXPECT_EQ(d.fault, 0);
  EXPECT_EQ(d.consumed, 6);
  EXPECT_EQ(d.block[_mpeg2_zig_zag_scan[1]], dequantise(MPEG2_INTER, 1, 8, 16));
}

// Every error: its text, the fault, and the coefficients read before it.
TEST(CoefficientBlocks, Errors) {
  struct Case {
    Kind kind;
    const char *bits;
    const char *text;
  };
  const Case cases[] = {
      {MPEG1_INTRA, "100 110 0000 0000 0000 1111", "invalid Huffman code in getintrablock()\n"},
      {MPEG1_INTER, "10 0000 0000 0000 1111", "invalid Huffman code in getinterblock()\n"},
      {MPEG2_INTRA, "100 110 0000 0000 0000 1111",
       "invalid Huffman code in getmpg2intrablock()\n"},
      {MPEG2_INTER, "10 0000 0000 0000 1111", "invalid Huffman code in getmpg2interblock()\n"},
      {MPEG2_INTRA, "100 110 000001 000000 100000000000",
       "invalid signed_level (escape) in getmpg2intrablock()\n"},
      {MPEG2_INTRA, "100 110 000001 000000 000000000000",
       "invalid signed_level (escape) in getmpg2intrablock()\n"},
      {MPEG2_INTER, "10 000001 000000 100000000000",
       "invalid signed_level (escape) in getmpg2interblock()\n"},
      {MPEG2_INTER, "10 000001 000000 000000000000",
       "invalid signed_level (escape) in getmpg2interblock()\n"},
      {MPEG1_INTRA, "100 110 000001 111111 00000001", "DCT coeff index (i) out of bounds (intra)\n"},
      {MPEG1_INTER, "10 000001 111111 00000001", "DCT coeff index (i) out of bounds (inter)\n"},
      {MPEG2_INTRA, "100 110 000001 111111 000000000001",
       "DCT coeff index (i) out of bounds (intra2)\n"},
      {MPEG2_INTER, "10 000001 111111 000000000001", "DCT coeff index (i) out of bounds (inter2)\n"},
      // position 63 reached: only end of block may follow
      {MPEG2_INTER, "000001 111111 000000000001 110", "DCT coeff index (i) out of bounds (inter2)\n"},
  };
  for (const Case &c : cases) {
    BlockSetup su;
    su.kind = c.kind;
    Decoded d = decode(su, c.bits);
    EXPECT_EQ(d.errors, c.text) << c.bits;
    EXPECT_EQ(d.fault, 1) << c.bits;
    // the coefficient before the error stays
    int first = is_intra(c.kind) ? 1 : 0;
    if (std::string(c.bits).rfind("000001 111111 000000000001 110", 0) == 0)
      first = 63;
    EXPECT_NE(d.block[first], 0) << c.bits;
  }
  // quiet keeps the fault but not the text
  TestStream s(to_bytes("10 0000 0000 0000 1111"));
  s.state->quiet = 1;
  testing::internal::CaptureStderr();
  getmpg2interblock(0, s.state);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s.state->fault, 1);
}

// MPEG-1 accepts every escape level, 0 included.
TEST(CoefficientBlocks, MPEG1AcceptsEveryEscape) {
  for (const char *bits : {"10 000001 000000 00000000 00000000 10",
                           "10 000001 000000 10000000 00000000 10"}) {
    BlockSetup su;
    su.kind = MPEG1_INTER;
    Decoded d = decode(su, bits);
    EXPECT_EQ(d.fault, 0) << bits;
    EXPECT_EQ(d.errors, "") << bits;
  }
}

// saturate: clamping and the mismatch control on coefficient 63.
TEST(Saturate, ClampsAndControlsMismatch) {
  struct Case {
    const char *what;
    std::vector<std::pair<int, int>> in;   // position, value
    std::vector<std::pair<int, int>> out;  // expected non-zero values
  };
  const Case cases[] = {
      {"even DC", {{0, 8}}, {{0, 8}, {63, 1}}},
      {"odd DC", {{0, 9}}, {{0, 9}}},
      {"all zero", {}, {{63, 1}}},
      {"63 at 2047, even sum", {{0, 1}, {63, 2047}}, {{0, 1}, {63, 2046}}},
      {"63 at -2048, even sum", {{63, -2048}}, {{63, -2047}}},
      {"clamped before summing", {{5, 3000}, {6, 1}}, {{5, 2047}, {6, 1}, {63, 1}}},
      {"negative clamp", {{5, -3000}}, {{5, -2048}, {63, 1}}},
      {"odd sum untouched", {{1, 4}, {2, -1}}, {{1, 4}, {2, -1}}},
  };
  for (const Case &c : cases) {
    int16_t block[64] = {0};
    for (auto [pos, v] : c.in)
      block[pos] = (int16_t)v;
    saturate(block);
    int16_t want[64] = {0};
    for (auto [pos, v] : c.out)
      want[pos] = (int16_t)v;
    for (int j = 0; j < 64; j++)
      EXPECT_EQ(block[j], want[j]) << c.what << " position " << j;
  }
}

// Data partitioning: the second partition is never read. The base layer
// holds priority_breakpoint - 63 coefficients of each block; a breakpoint of
// 63 or less leaves every block empty and reads nothing.
TEST(CoefficientBlocks, DataPartitioningReadsOnlyTheBaseLayer) {
  struct Case {
    int breakpoint;
    int coefficients;
  };
  for (Case c : {Case{64, 1}, Case{65, 2}, Case{63, 0}, Case{1, 0}, Case{127, 3}}) {
    for (Kind kind : {MPEG2_INTRA, MPEG2_INTER}) {
      // three coefficients (0,1) then end of block
      std::string bits = is_intra(kind) ? "01 11  110 110 110 10" : "10 110 110 10";
      TestStream s(to_bytes(bits));
      BlockSetup su;
      su.kind = kind;
      configure(s, su);
      s.ld()->scalable_mode = SC_DP;
      s.ld()->priority_breakpoint = c.breakpoint;
      s.state->layer = s.state->enhancement_layer;  // never read from
      int pred[3] = {0, 0, 0};
      run_routine(su, pred, s.state);
      EXPECT_EQ(s.state->layer, s.state->base_layer);
      EXPECT_EQ(s.state->fault, 0);
      int nonzero = 0;
      for (int j = 1; j < 64; j++)
        nonzero += s.ld()->block[0][j] != 0;
      if (!is_intra(kind))
        nonzero += s.ld()->block[0][0] != 0;
      int want = c.breakpoint > 63 ? std::min(c.coefficients, 3) : 0;
      EXPECT_EQ(nonzero, want) << "breakpoint " << c.breakpoint << " kind " << kind;
      if (c.breakpoint <= 63) {
        EXPECT_EQ(s.ld()->bits_consumed, 0);
      }
      EXPECT_EQ(s.state->enhancement_layer->bits_consumed, 0);
    }
  }
}

// Random bits: every routine stops (end of block or an error) without
// leaving the block or the coefficient range, whatever the parameters.
TEST(CoefficientBlocks, RandomInputStaysInRange) {
  std::mt19937 rng(99);
  std::vector<uint8_t> noise(1 << 16);
  for (auto &b : noise)
    b = (uint8_t)(rng() & rng());  // more zero bits: more long codes and escapes
  TestStream s(noise);
  s.state->quiet = 1;
  int pred[3] = {0, 0, 0};
  for (int n = 0; n < 20000; n++) {
    BlockSetup su;
    su.kind = (Kind)(rng() % 4);
    su.block_number = (int)(rng() % 12);
    su.chroma_format = 1 + (int)(rng() % 3);
    su.quantiser_scale = is_mpeg2(su.kind) ? 112 : 31;
    su.weight = su.other_weight = 255;
    su.intra_vlc_format = (int)(rng() % 2);
    su.alternate_scan = (int)(rng() % 2);
    su.intra_dc_precision = (int)(rng() % 4);
    configure(s, su);
    std::fill(s.ld()->block[su.block_number], s.ld()->block[su.block_number] + 64, 0);
    s.state->fault = 0;
    const int sum = run_routine(su, pred, s.state);
    for (int j = 0; j < 64; j++) {
      int v = s.ld()->block[su.block_number][j];
      ASSERT_GE(v, -2048);
      ASSERT_LE(v, 2047);
    }
    if (is_mpeg2(su.kind) && !s.state->fault) {
      ASSERT_EQ(sum, block_sum(s.ld()->block[su.block_number])) << "block " << n;
    }
  }
}

// The fast block decoder against the straightforward one: long streams of
// encoded blocks and of noise (many long codes, escapes and errors) are read
// block after block, with gaps of a few bits between them and now and then a
// 32-bit peek that refills the reader early, so that blocks begin at every
// bit alignment, every reader state and every distance to the end of a read
// block (inside it, across it, and with unread bits still in the previous
// one). In the sliced streams the blocks are slice data that ends at the
// next start code, so that they also end at every distance to that start
// code, and in the noise run into it and on past it. After every block the
// coefficients, the returned sum, the DC predictors, the fault and the whole
// reader state must be the same (the position read to, however the reader
// counts the zeros behind a start code), and so must all messages.
TEST(CoefficientBlocks, FastFormMatchesStraightforward) {
  struct Step {
    BlockSetup su;
    int gap;      // bits skipped before the block
    bool peek32;  // a 32-bit peek before the block
    int breakpoint;  // priority_breakpoint of a partitioned layer, 0 for none
    bool slice;      // a slice starts before the block: at the next start code
  };
  struct After {
    std::vector<int16_t> block;
    int sum, fault, dc_pred[3];
    int consumed, available;
    long read_offset;
    std::vector<uint8_t> window;
  };
  struct Run {
    std::vector<After> after;
    std::string errors;
  };
  auto run = [](const std::vector<uint8_t> &bytes, const std::vector<Step> &steps, int reference) {
    Run out;
    TestStream s(bytes);
    int pred[3] = {0, 0, 0};
    _mpeg2_reference_path = reference;
    testing::internal::CaptureStderr();
    for (const Step &st : steps) {
      configure(s, st.su);
      int16_t *blk = s.ld()->block[st.su.block_number];
      std::fill(blk, blk + 64, 0);
      s.state->fault = 0;
      s.ld()->scalable_mode = st.breakpoint ? SC_DP : SC_NONE;
      s.ld()->priority_breakpoint = st.breakpoint;
      if (st.slice) {
        end_slice_data(s.state);
        startcode(s.state);
        getbits(32, s.state);
        bound_slice_data(s.state);
      }
      if (st.gap)
        getbits(st.gap, s.state);
      if (st.peek32)
        showbits(32, s.state);
      After a;
      a.sum = run_routine(st.su, pred, s.state);
      a.block.assign(blk, blk + 64);
      a.fault = s.state->fault;
      std::copy(pred, pred + 3, a.dc_pred);
      a.consumed = s.ld()->bits_consumed;
      a.available = s.ld()->bits_available;
      a.read_offset = s.ld()->read_ptr - s.ld()->read_buffer + s.ld()->bound_overrun;
      // bytes of the window still unread
      a.window.assign(s.ld()->bit_window + (96 - a.available) / 8, s.ld()->bit_window + 12);
      out.after.push_back(a);
    }
    out.errors = testing::internal::GetCapturedStderr();
    _mpeg2_reference_path = 0;
    return out;
  };

  struct Case {
    const char *what;
    bool encoded;  // blocks written for their setups, or noise
    bool long_codes;
    bool sliced;  // start codes between the blocks, or in the noise
    unsigned seed;
  };
  const Case cases[] = {{"encoded blocks", true, false, false, 7},
                        {"blocks of long codes", true, true, false, 9},
                        {"noise", false, false, false, 8},
                        {"encoded slices", true, false, true, 10},
                        {"slices of long codes", true, true, true, 11},
                        {"noise with start codes", false, false, true, 12}};
  for (const Case &c : cases) {
    std::mt19937 rng(c.seed);
    std::vector<Step> steps;
    BitWriter bw;
    for (int n = 0; n < 30000; n++) {
      Step st;
      st.su.kind = (Kind)(rng() % 4);
      st.su.block_number = (int)(rng() % (c.encoded ? 6 : 12));
      st.su.chroma_format = c.encoded ? CHROMA420 : 1 + (int)(rng() % 3);
      st.su.quantiser_scale = 1 + (int)(rng() % (is_mpeg2(st.su.kind) ? 112 : 31));
      st.su.weight = 1 + (int)(rng() % 255);
      st.su.intra_vlc_format = (int)(rng() % 2);
      st.su.alternate_scan = (int)(rng() % 2);
      st.su.intra_dc_precision = (int)(rng() % 4);
      st.gap = (int)(rng() % 12);
      st.peek32 = rng() % 4 == 0;
      // now and then only the first few coefficients are in this layer (in
      // the noise: an encoded block would be left half read)
      st.breakpoint = !c.encoded && rng() % 4 == 0 ? 63 + (int)(rng() % 8) : 0;
      // a slice of one to a few blocks (in the noise: up to the next start code)
      st.slice = c.sliced && (n == 0 || rng() % 3 == 0);
      steps.push_back(st);
      if (!c.encoded)
        continue;
      if (st.slice)
        bw.code(0x100 + 1 + rng() % 0xAF);
      bw.put(rng(), st.gap);
      int expect[64];
      for (char b : random_block(rng, st.su, expect, c.long_codes))
        bw.put(b == '1', 1);
    }
    std::vector<uint8_t> bytes = bw.bytes;
    if (!c.encoded) {
      bytes.resize(1 << 16);
      for (auto &b : bytes)
        b = (uint8_t)(rng() & rng() & rng());  // many zero bits: long codes, escapes, errors
      for (size_t at = 0; c.sliced && at + 4 < bytes.size(); at += 4 + rng() % 64) {
        const uint8_t code[4] = {0x00, 0x00, 0x01, (uint8_t)(0x01 + rng() % 0xAF)};
        std::copy(code, code + 4, bytes.begin() + (long)at);
      }
    }
    const Run slow = run(bytes, steps, 1), fast = run(bytes, steps, 0);
    ASSERT_EQ(fast.after.size(), slow.after.size());
    for (size_t n = 0; n < slow.after.size(); n++) {
      const After &a = slow.after[n], &b = fast.after[n];
      const std::string at = std::string(c.what) + ", block " + std::to_string(n);
      ASSERT_EQ(b.block, a.block) << at;
      ASSERT_EQ(b.sum, a.sum) << at;
      ASSERT_EQ(b.fault, a.fault) << at;
      ASSERT_TRUE(std::equal(a.dc_pred, a.dc_pred + 3, b.dc_pred)) << at;
      ASSERT_EQ(b.consumed, a.consumed) << at;
      ASSERT_EQ(b.available, a.available) << at;
      ASSERT_EQ(b.read_offset, a.read_offset) << at;
      ASSERT_EQ(b.window, a.window) << at;
    }
    EXPECT_TRUE(fast.errors == slow.errors) << c.what;  // thousands of lines in the noise
    if (c.encoded) {
      EXPECT_EQ(slow.errors, "") << c.what;
    } else {
      EXPECT_NE(slow.errors, "") << c.what;
    }
  }
}
