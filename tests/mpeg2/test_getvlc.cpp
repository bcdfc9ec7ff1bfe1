// Macroblock-level codes: each decoder against the code lists of the
// standard (every 16-bit window, so every table index is reached), the code
// lists themselves as prefix codes, worked examples and the error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "getvlc.h"
#include "store.h"
#include "stream_helpers.h"

namespace {

// One code word: its bits and its value. fault marks a bit pattern that the
// decoder reports as an error while still consuming it (I and D pictures).
struct Code {
  const char *bits;
  int value;
  bool fault = false;
};

constexpr int I = MB_INTRA, P = MB_PATTERN, B = MB_BACKWARD, F = MB_FORWARD, Q = MB_QUANT,
              W = MB_WEIGHT_CODE, C = MB_COMPATIBLE;
constexpr int ESCAPE = -1, STUFFING = -2;

const std::vector<Code> kMBA = {
    {"1", 1}, {"011", 2}, {"010", 3}, {"0011", 4}, {"0010", 5}, {"00011", 6}, {"00010", 7},
    {"0000111", 8}, {"0000110", 9}, {"00001011", 10}, {"00001010", 11}, {"00001001", 12},
    {"00001000", 13}, {"00000111", 14}, {"00000110", 15}, {"0000010111", 16},
    {"0000010110", 17}, {"0000010101", 18}, {"0000010100", 19}, {"0000010011", 20},
    {"0000010010", 21}, {"00000100011", 22}, {"00000100010", 23}, {"00000100001", 24},
    {"00000100000", 25}, {"00000011111", 26}, {"00000011110", 27}, {"00000011101", 28},
    {"00000011100", 29}, {"00000011011", 30}, {"00000011010", 31}, {"00000011001", 32},
    {"00000011000", 33}, {"00000001000", ESCAPE}, {"00000001111", STUFFING}};
const std::vector<Code> kIMB = {{"1", I}, {"01", Q | I}, {"00", Q | I, true}};
const std::vector<Code> kDMB = {{"1", I}, {"0", I, true}};
const std::vector<Code> kPMB = {{"1", F | P}, {"01", P}, {"001", F}, {"00011", I},
                                {"00010", Q | F | P}, {"00001", Q | P}, {"000001", Q | I}};
const std::vector<Code> kBMB = {
    {"10", F | B}, {"11", F | B | P}, {"010", B}, {"011", B | P}, {"0010", F}, {"0011", F | P},
    {"00011", I}, {"00010", Q | F | B | P}, {"000011", Q | F | P}, {"000010", Q | B | P},
    {"000001", Q | I}};
const std::vector<Code> kSpIMB = {
    {"1", C | P}, {"01", C | Q | P}, {"0011", I}, {"0010", Q | I}, {"0001", C}};
const std::vector<Code> kSpPMB = {
    {"10", F | P}, {"011", F | P | W}, {"0000100", P}, {"000111", P | W}, {"0010", F},
    {"11", C | P}, {"0011", F | W}, {"010", Q | F | P}, {"000100", I}, {"0000011", Q | I},
    {"000011", Q | F | P | W}, {"000101", Q | P}, {"000110", Q | P | W}, {"0000101", C | Q | P},
    {"0000010", C}};
const std::vector<Code> kSpBMB = {
    {"10", F | B}, {"11", F | B | P}, {"010", B}, {"011", B | P}, {"0010", F}, {"0011", F | P},
    {"000110", B | W}, {"000111", B | P | W}, {"000100", F | W}, {"000101", F | P | W},
    {"0000110", I}, {"0000111", Q | F | B | P}, {"0000100", Q | F | P}, {"0000101", Q | B | P},
    {"00000100", Q | I}, {"00000101", Q | F | P | W}, {"000001100", Q | B | P | W},
    {"000001110", C}, {"000001101", C | P}, {"000001111", C | Q | P}};
const std::vector<Code> kSNRMB = {{"1", P}, {"01", Q | P}, {"001", 0}};
const std::vector<Code> kCBP = {
    {"111", 60}, {"1101", 4}, {"1100", 8}, {"1011", 16}, {"1010", 32}, {"10011", 12},
    {"10010", 48}, {"10001", 20}, {"10000", 40}, {"01111", 28}, {"01110", 44}, {"01101", 52},
    {"01100", 56}, {"01011", 1}, {"01010", 61}, {"01001", 2}, {"01000", 62}, {"001111", 24},
    {"001110", 36}, {"001101", 3}, {"001100", 63}, {"0010111", 5}, {"0010110", 9},
    {"0010101", 17}, {"0010100", 33}, {"0010011", 6}, {"0010010", 10}, {"0010001", 18},
    {"0010000", 34}, {"00011111", 7}, {"00011110", 11}, {"00011101", 19}, {"00011100", 35},
    {"00011011", 13}, {"00011010", 49}, {"00011001", 21}, {"00011000", 41}, {"00010111", 14},
    {"00010110", 50}, {"00010101", 22}, {"00010100", 42}, {"00010011", 15}, {"00010010", 51},
    {"00010001", 23}, {"00010000", 43}, {"00001111", 25}, {"00001110", 37}, {"00001101", 26},
    {"00001100", 38}, {"00001011", 29}, {"00001010", 45}, {"00001001", 53}, {"00001000", 57},
    {"00000111", 30}, {"00000110", 46}, {"00000101", 54}, {"00000100", 58}, {"000000111", 31},
    {"000000110", 47}, {"000000101", 55}, {"000000100", 59}, {"000000011", 27},
    {"000000010", 39}, {"000000001", 0}};
// motion_code magnitudes; a sign bit follows every code but "1".
const std::vector<Code> kMV = {
    {"1", 0}, {"01", 1}, {"001", 2}, {"0001", 3}, {"000011", 4}, {"0000101", 5},
    {"0000100", 6}, {"0000011", 7}, {"000001011", 8}, {"000001010", 9}, {"000001001", 10},
    {"0000010001", 11}, {"0000010000", 12}, {"0000001111", 13}, {"0000001110", 14},
    {"0000001101", 15}, {"0000001100", 16}};
const std::vector<Code> kDMV = {{"0", 0}, {"10", 1}, {"11", -1}};
// dct_dc_size; the differential's size bits follow.
const std::vector<Code> kDClum = {
    {"100", 0}, {"00", 1}, {"01", 2}, {"101", 3}, {"110", 4}, {"1110", 5}, {"11110", 6},
    {"111110", 7}, {"1111110", 8}, {"11111110", 9}, {"111111110", 10}, {"111111111", 11}};
const std::vector<Code> kDCchrom = {
    {"00", 0}, {"01", 1}, {"10", 2}, {"110", 3}, {"1110", 4}, {"11110", 5}, {"111110", 6},
    {"1111110", 7}, {"11111110", 8}, {"111111110", 9}, {"1111111110", 10},
    {"1111111111", 11}};

// The code of the list that begins bits at pos, or null.
const Code *match(const std::vector<Code> &list, const std::string &bits, size_t pos) {
  for (const Code &c : list)
    if (bits.compare(pos, std::string(c.bits).size(), c.bits) == 0)
      return &c;
  return nullptr;
}

int bits_value(const std::string &bits, size_t pos, int n) {
  int v = 0;
  for (int k = 0; k < n; k++)
    v = 2 * v + (bits[pos + k] - '0');
  return v;
}

// What a decoder must do with a bit string: its result, the bits it consumes
// and whether it reports an error.
struct Outcome {
  int value;
  int consumed;
  bool fault;
};

// Reference decoding from the code lists alone.
using Reference = std::function<Outcome(const std::string &)>;

// A plain table code: the listed code, or invalid (nothing consumed).
Reference plain(const std::vector<Code> &list, int invalid_value) {
  return [&list, invalid_value](const std::string &bits) {
    const Code *c = match(list, bits, 0);
    if (c == nullptr)
      return Outcome{invalid_value, 0, true};
    return Outcome{c->value, (int)std::string(c->bits).size(), c->fault};
  };
}

Outcome ref_mba(const std::string &bits) {
  int sum = 0;
  size_t pos = 0;
  for (;;) {
    const Code *c = match(kMBA, bits, pos);
    if (c == nullptr)
      return {1, (int)pos, true};
    pos += std::string(c->bits).size();
    if (c->value == ESCAPE)
      sum += 33;
    else if (c->value != STUFFING)
      return {sum + c->value, (int)pos, false};
  }
}

Outcome ref_mv(const std::string &bits) {
  const Code *c = match(kMV, bits, 0);
  if (c == nullptr)
    return {0, 1, true};
  int len = (int)std::string(c->bits).size();
  if (c->value == 0)
    return {0, len, false};
  return {bits[len] == '1' ? -c->value : c->value, len + 1, false};
}

Reference dc(const std::vector<Code> &list) {
  return [&list](const std::string &bits) {
    const Code *c = match(list, bits, 0);
    int len = (int)std::string(c->bits).size(), size = c->value;
    if (size == 0)
      return Outcome{0, len, false};
    int d = bits_value(bits, len, size);
    if (bits[len] == '0')
      d -= (1 << size) - 1;
    return Outcome{d, len + size, false};
  };
}

// A decoder under test, with the picture it decodes in.
struct Decoder {
  const char *name;
  int pict_type;
  int spatial_picture;
  int scalable_mode;
  int (*decode)(DecoderState *);
  Reference reference;
};

const std::vector<Decoder> &decoders() {
  static const std::vector<Decoder> list = {
      {"I", I_TYPE, 0, SC_NONE, getMBtype, plain(kIMB, 0)},
      {"P", P_TYPE, 0, SC_NONE, getMBtype, plain(kPMB, 0)},
      {"B", B_TYPE, 0, SC_NONE, getMBtype, plain(kBMB, 0)},
      {"D", D_TYPE, 0, SC_NONE, getMBtype, plain(kDMB, 0)},
      {"spatial I", I_TYPE, 1, SC_SPAT, getMBtype, plain(kSpIMB, 0)},
      {"spatial P", P_TYPE, 1, SC_SPAT, getMBtype, plain(kSpPMB, 0)},
      {"spatial B", B_TYPE, 1, SC_SPAT, getMBtype, plain(kSpBMB, 0)},
      {"spatial D", D_TYPE, 1, SC_SPAT, getMBtype, plain(kDMB, 0)},
      {"SNR I", I_TYPE, 0, SC_SNR, getMBtype, plain(kSNRMB, 0)},
      {"SNR B", B_TYPE, 1, SC_SNR, getMBtype, plain(kSNRMB, 0)},
      {"coded_block_pattern", P_TYPE, 0, SC_NONE, getCBP, plain(kCBP, 0)},
      {"macroblock_address_increment", P_TYPE, 0, SC_NONE, getMBA, ref_mba},
      {"motion_code", P_TYPE, 0, SC_NONE, getMV, ref_mv},
      {"dmvector", P_TYPE, 0, SC_NONE, getDMV, plain(kDMV, 0)},
      {"dct_dc_size_luminance", I_TYPE, 0, SC_NONE, getDClum, dc(kDClum)},
      {"dct_dc_size_chrominance", I_TYPE, 0, SC_NONE, getDCchrom, dc(kDCchrom)},
  };
  return list;
}

void put_bits(BitWriter &w, const std::string &bits) {
  for (char c : bits)
    if (c == '0' || c == '1')
      w.put(c == '1', 1);
}

std::string strip(const std::string &bits) {
  std::string s;
  for (char c : bits)
    if (c == '0' || c == '1')
      s += c;
  return s;
}

}  // namespace

// Every 16-bit window followed by padding, decoded in one stream of 64-bit
// slots: result, bits consumed and fault must match the code list. This
// reaches every index of every table (a lookup outside a table shows under
// the sanitizers).
TEST(MacroblockCodes, EveryWindowDecodesAsTheCodeListSays) {
  const int kSlot = 64;
  for (unsigned pad = 0; pad < 2; pad++) {
    std::vector<std::string> slots;
    BitWriter w;
    for (unsigned window = 0; window < 65536; window++) {
      std::string bits;
      for (int k = 15; k >= 0; k--)
        bits += ((window >> k) & 1) ? '1' : '0';
      bits += std::string(kSlot - 16, pad ? '1' : '0');
      put_bits(w, bits);
      slots.push_back(bits);
    }
    for (const Decoder &d : decoders()) {
      TestStream s(w.bytes);
      s.state->quiet = 1;
      s.state->pict_type = d.pict_type;
      s.ld()->spatial_picture = d.spatial_picture;
      s.ld()->scalable_mode = d.scalable_mode;
      int mismatches = 0;
      for (size_t n = 0; n < slots.size() && mismatches < 5; n++) {
        Outcome want = d.reference(slots[n]);
        s.state->fault = 0;
        int before = s.ld()->bits_consumed;
        int got = d.decode(s.state);
        int used = s.ld()->bits_consumed - before;
        if (got != want.value || used != want.consumed || (s.state->fault != 0) != want.fault) {
          ADD_FAILURE() << d.name << " on " << slots[n].substr(0, 24) << ": got " << got << "/"
                        << used << " bits/fault " << s.state->fault << ", want " << want.value
                        << "/" << want.consumed << " bits/fault " << want.fault;
          mismatches++;
        }
        ASSERT_LE(used, kSlot);
        for (int rest = kSlot - used; rest > 0; rest -= 32)
          flushbits(rest < 32 ? rest : 32, s.state);
      }
    }
  }
}

// The code lists are prefix codes whose unused space is exactly the
// patterns the standard leaves invalid; CBP and increments take every value once.
TEST(MacroblockCodes, CodeListsArePrefixCodesOfTheStandardsShape) {
  struct Shape {
    const char *name;
    const std::vector<Code> *list;
    int max_len;
    int invalid;  // max_len-bit patterns that begin no code
  };
  const Shape shapes[] = {
      {"increment", &kMBA, 11, 22}, {"I", &kIMB, 2, 0},           {"D", &kDMB, 1, 0},
      {"P", &kPMB, 6, 1},           {"B", &kBMB, 6, 1},           {"spatial I", &kSpIMB, 4, 1},
      {"spatial P", &kSpPMB, 7, 2}, {"spatial B", &kSpBMB, 9, 8}, {"SNR", &kSNRMB, 3, 1},
      {"pattern", &kCBP, 9, 1},     {"motion", &kMV, 10, 12},     {"dmvector", &kDMV, 2, 0},
      {"dc luma", &kDClum, 9, 0},   {"dc chroma", &kDCchrom, 10, 0},
  };
  for (const Shape &sh : shapes) {
    long covered = 0;
    for (const Code &a : *sh.list) {
      std::string sa = a.bits;
      ASSERT_LE((int)sa.size(), sh.max_len) << sh.name << " " << sa;
      covered += 1L << (sh.max_len - (int)sa.size());
      for (const Code &b : *sh.list) {
        if (&a == &b)
          continue;
        EXPECT_NE(std::string(b.bits).rfind(sa, 0), 0u) << sh.name << ": " << sa << " begins " << b.bits;
      }
    }
    EXPECT_EQ((1L << sh.max_len) - covered, sh.invalid) << sh.name;
  }
  std::vector<int> seen(64, 0);
  for (const Code &c : kCBP)
    seen[c.value]++;
  EXPECT_EQ(seen, std::vector<int>(64, 1));
  for (int inc = 1; inc <= 33; inc++)
    EXPECT_EQ(kMBA[inc - 1].value, inc);
}

// Worked examples: picture setup, bits, decoder, value, bits consumed, fault.
TEST(MacroblockCodes, WorkedExamples) {
  struct Case {
    const char *what;
    int pict_type;
    int spatial;
    int scalable;
    const char *bits;
    int (*decode)(DecoderState *);
    int value;
    int consumed;
    bool fault;
  };
  const Case cases[] = {
      {"P intra quant", P_TYPE, 0, SC_NONE, "000001 1111", getMBtype, 17, 6, false},
      {"P six zeros", P_TYPE, 0, SC_NONE, "000000 1111", getMBtype, 0, 0, true},
      {"P coded", P_TYPE, 0, SC_NONE, "1", getMBtype, 10, 1, false},
      {"B interpolated quant", B_TYPE, 0, SC_NONE, "00010", getMBtype, 30, 5, false},
      {"SNR not coded", P_TYPE, 0, SC_SNR, "001", getMBtype, 0, 3, false},
      {"spatial I compatible", I_TYPE, 1, SC_SPAT, "1", getMBtype, 66, 1, false},
      {"I code 00", I_TYPE, 0, SC_NONE, "00 1111", getMBtype, 17, 2, true},
      {"D code 0", D_TYPE, 0, SC_NONE, "0 111", getMBtype, 1, 1, true},
      {"picture type 0", 0, 0, SC_NONE, "0000 0000", getMBtype, 0, 0, false},
      {"picture type 5", 5, 1, SC_NONE, "0000 0000", getMBtype, 0, 0, false},
      {"spatial B long", B_TYPE, 1, SC_SPAT, "0000 0111 1", getMBtype, C | Q | P, 9, false},
      {"spatial B invalid", B_TYPE, 1, SC_SPAT, "0000 0011 1", getMBtype, 0, 0, true},
      {"escape, stuffing, escape, 1", P_TYPE, 0, SC_NONE,
       "0000 0001 000  0000 0001 111  0000 0001 000  1", getMBA, 67, 34, false},
      {"increment 33", P_TYPE, 0, SC_NONE, "0000 0011 000", getMBA, 33, 11, false},
      {"invalid increment after escape", P_TYPE, 0, SC_NONE, "0000 0001 000 0000 0000 001",
       getMBA, 1, 11, true},
      {"motion code 0", P_TYPE, 0, SC_NONE, "1 0101", getMV, 0, 1, false},
      {"motion code -16", P_TYPE, 0, SC_NONE, "0000 0011 00 1", getMV, -16, 11, false},
      {"motion code +16", P_TYPE, 0, SC_NONE, "0000 0011 00 0", getMV, 16, 11, false},
      {"invalid motion code", P_TYPE, 0, SC_NONE, "0000 0000 01", getMV, 0, 1, true},
      {"pattern 0", P_TYPE, 0, SC_NONE, "0000 0000 1", getCBP, 0, 9, false},
      {"invalid pattern", P_TYPE, 0, SC_NONE, "0000 0000 0", getCBP, 0, 0, true},
      {"dmvector -1", P_TYPE, 0, SC_NONE, "11", getDMV, -1, 2, false},
      {"luma size 11, all zero", I_TYPE, 0, SC_NONE, "1111 1111 1 000 0000 0000", getDClum,
       -2047, 20, false},
      {"luma size 11, all one", I_TYPE, 0, SC_NONE, "1111 1111 1 111 1111 1111", getDClum,
       2047, 20, false},
      {"luma size 1, bit 0", I_TYPE, 0, SC_NONE, "00 0", getDClum, -1, 3, false},
      {"chroma size 0", I_TYPE, 0, SC_NONE, "00 1111", getDCchrom, 0, 2, false},
      {"chroma size 3, 010", I_TYPE, 0, SC_NONE, "110 010", getDCchrom, -5, 6, false},
  };
  for (const Case &c : cases) {
    BitWriter w;
    put_bits(w, c.bits);
    TestStream s(w.bytes);
    s.state->quiet = 1;
    s.state->pict_type = c.pict_type;
    s.ld()->spatial_picture = c.spatial;
    s.ld()->scalable_mode = c.scalable;
    EXPECT_EQ(c.decode(s.state), c.value) << c.what;
    EXPECT_EQ(s.ld()->bits_consumed, c.consumed) << c.what;
    EXPECT_EQ(s.state->fault != 0, c.fault) << c.what;
  }
}

// Each invalid code prints its own text on standard error; quiet silences
// the text but not the fault.
TEST(MacroblockCodes, ErrorTexts) {
  struct Case {
    int pict_type;
    const char *bits;
    int (*decode)(DecoderState *);
    const char *text;
  };
  const Case cases[] = {
      {P_TYPE, "0000 0000", getMBtype, "Invalid macroblock_type code\n"},
      {I_TYPE, "00", getMBtype, "Invalid macroblock_type code\n"},
      {D_TYPE, "0", getMBtype, "Invalid macroblock_type code\n"},
      {P_TYPE, "0000 0000 0000", getMV, "Invalid motion_vector code\n"},
      {P_TYPE, "0000 0000 0", getCBP, "Invalid coded_block_pattern code\n"},
      {P_TYPE, "0000 0000 0000", getMBA, "Invalid macroblock_address_increment code\n"},
  };
  for (const Case &c : cases) {
    for (int quiet = 0; quiet < 2; quiet++) {
      BitWriter w;
      put_bits(w, c.bits);
      TestStream s(w.bytes);
      s.state->pict_type = c.pict_type;
      s.state->quiet = quiet;
      testing::internal::CaptureStderr();
      c.decode(s.state);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(err, quiet ? "" : c.text) << strip(c.bits);
      EXPECT_EQ(s.state->fault, 1);
    }
  }
}

// A corrupt stream of escapes cannot overflow the increment: the escapes
// are all consumed, the sum stops growing far beyond any picture size.
TEST(MacroblockCodes, LongEscapeRunsStayBounded) {
  const int escapes = 600000;  // 33 * 600000 is above the bound of 1 << 24
  BitWriter w;
  for (int n = 0; n < escapes; n++)
    w.put(0x008, 11);
  w.put(1, 1);
  TestStream s(w.bytes);
  int increment = getMBA(s.state);
  EXPECT_EQ(s.state->fault, 0);
  EXPECT_GE(increment, 1 << 24);
  EXPECT_LT(increment, (1 << 24) + 34);
  EXPECT_EQ(s.ld()->bits_consumed, escapes * 11 + 1);
}

// A valid code leaves fault as it was: the decoders only ever set it.
TEST(MacroblockCodes, ValidCodesLeaveFaultAlone) {
  BitWriter w;
  put_bits(w, "1 1 1");
  TestStream s(w.bytes);
  s.state->pict_type = P_TYPE;
  EXPECT_EQ(getMBtype(s.state), F | P);
  EXPECT_EQ(s.state->fault, 0);
  s.state->fault = 1;
  EXPECT_EQ(getMBA(s.state), 1);
  EXPECT_EQ(s.state->fault, 1);
}

namespace {

// Everything a decoder call leaves behind: its result, the fault flags and
// the whole reader state (window, block position, bit counts).
struct Step {
  int value;
  int fault;
  int damaged;
  int bits_consumed;
  int bits_available;
  long read_offset;
  unsigned char window[12];

  bool operator==(const Step &o) const {
    return value == o.value && fault == o.fault && damaged == o.damaged &&
           bits_consumed == o.bits_consumed && bits_available == o.bits_available &&
           read_offset == o.read_offset && std::memcmp(window, o.window, 12) == 0;
  }
};

struct DecodeRun {
  std::vector<Step> steps;
  std::string messages;
};

// Decodes one code after another from bit offset start until the reader has
// passed end_bits, with the straightforward (reference non-zero) or the fast
// form; collects every step and the text written on standard error (none
// when quiet).
DecodeRun decode_run(const Decoder &d, const std::vector<uint8_t> &bytes, int start, int end_bits,
                     int reference, int quiet) {
  TestStream s(bytes);
  s.state->quiet = quiet;
  s.state->pict_type = d.pict_type;
  s.ld()->spatial_picture = d.spatial_picture;
  s.ld()->scalable_mode = d.scalable_mode;
  for (int rest = start; rest > 0; rest -= 32)
    flushbits(rest < 32 ? rest : 32, s.state);
  DecodeRun run;
  run.steps.reserve(8 * bytes.size() + 64);
  const int saved = _mpeg2_reference_path;
  _mpeg2_reference_path = reference;
  if (!quiet)
    testing::internal::CaptureStderr();
  while (s.ld()->bits_consumed < end_bits) {
    s.state->fault = 0;
    s.state->picture_damaged = 0;
    Step st;
    st.value = d.decode(s.state);
    st.fault = s.state->fault;
    st.damaged = s.state->picture_damaged;
    st.bits_consumed = s.ld()->bits_consumed;
    st.bits_available = s.ld()->bits_available;
    st.read_offset = s.ld()->read_ptr - s.ld()->read_buffer;
    std::memcpy(st.window, s.ld()->bit_window, 12);
    if (st.bits_consumed == (run.steps.empty() ? start : run.steps.back().bits_consumed))
      flushbits(1, s.state);  // an invalid code consumes nothing: step past it
    run.steps.push_back(st);
  }
  if (!quiet)
    run.messages = testing::internal::GetCapturedStderr();
  _mpeg2_reference_path = saved;
  return run;
}

}  // namespace

// The fast forms against the straightforward ones on random bits, from every
// bit position of a 64-bit refill, over several read-buffer seams and into
// the end of the file: the same values, faults and reader state after every
// code, and the same messages (compared from every byte position).
TEST(MacroblockCodes, FastFormsMatchTheStraightforwardOnes) {
  std::mt19937 rng(12);
  for (const Decoder &d : decoders()) {
    // Zero bits make long and invalid codes, so a quarter of the bytes are
    // sparse: every code length and the error paths come up often.
    std::vector<uint8_t> bytes(2 * READ_BUFFER_SIZE + 37);
    for (uint8_t &b : bytes) {
      b = (uint8_t)rng();
      if (rng() % 4 == 0)
        b &= (uint8_t)rng();
    }
    const int end_bits = 8 * (int)bytes.size() + 64;
    for (int start = 0; start < 64; start++) {
      // The I- and D-picture types are read bit by bit in both forms and
      // fault on a quarter of the codes or more: their messages are left out.
      const bool bit_by_bit = d.decode == getMBtype && d.scalable_mode != SC_SNR &&
                              (d.pict_type == D_TYPE || (d.pict_type == I_TYPE && !d.spatial_picture));
      const int quiet = bit_by_bit || start % 8 != 0;
      DecodeRun want = decode_run(d, bytes, start, end_bits, 1, quiet);
      DecodeRun got = decode_run(d, bytes, start, end_bits, 0, quiet);
      ASSERT_EQ(got.steps.size(), want.steps.size()) << d.name << " from bit " << start;
      for (size_t n = 0; n < want.steps.size(); n++)
        ASSERT_TRUE(got.steps[n] == want.steps[n])
            << d.name << " from bit " << start << ", code " << n << ": value "
            << got.steps[n].value << "/" << want.steps[n].value << ", consumed "
            << got.steps[n].bits_consumed << "/" << want.steps[n].bits_consumed
            << ", available " << got.steps[n].bits_available << "/"
            << want.steps[n].bits_available;
      EXPECT_EQ(got.messages, want.messages) << d.name;
    }
  }
}

// The window peek against the window read bit by bit: every count of unread
// bits a refill can leave (1..95) and every width up to it, on random bytes.
TEST(MacroblockCodes, WindowPeekReadsTheUnreadBits) {
  std::mt19937 rng(5);
  LayerInput ld{};
  for (int round = 0; round < 200; round++) {
    for (unsigned char &b : ld.bit_window)
      b = (unsigned char)rng();
    for (int available = 1; available < 96; available++) {
      ld.bits_available = available;
      for (int n = 1; n <= 32 && n <= available; n++) {
        uint32_t want = 0;
        for (int k = 0; k < n; k++) {
          const int bit = 96 - available + k;
          want = 2 * want + ((ld.bit_window[bit >> 3] >> (7 - (bit & 7))) & 1);
        }
        ASSERT_EQ(window_bits(&ld, n), want) << available << " bits, " << n << " wide";
      }
    }
  }
}
