// Macroblock-level code decoders. In the straightforward form every
// table-driven code is one peek, a range test that picks the table, one
// table load and one consume; only the I- and D-picture macroblock types and
// dmvector are read bit by bit. The fast forms of the frequent codes
// (motion_code, the intra DC differentials, coded_block_pattern and the P
// and B macroblock types) take code, sign and differential bits from one
// peek with one load from a table built from the same code tables.
#include "getvlc.h"

#include <cstdio>

#include "decoder.h"
#include "getbits.h"
#include "store.h"
#include "vlctab.h"

void stream_error(const char *text, DecoderState *state) {
  if (!state->quiet)
    std::fputs(text, stderr);
  state->fault = 1;
  state->picture_damaged = 1;
}

static int invalid_mbtype(DecoderState *state) {
  stream_error("Invalid macroblock_type code\n", state);
  return 0;
}

static inline int take(const VlcEntry &e, DecoderState *state) {
  flushbits(e.length, state);
  return e.value;
}

// I pictures: 1 intra, 01 intra + quant.
static int getIMBtype(DecoderState *state) {
  if (getbits1(state))
    return MB_INTRA;
  if (!getbits1(state))
    stream_error("Invalid macroblock_type code\n", state);
  return MB_INTRA | MB_QUANT;
}

static int getPMBtype(DecoderState *state) {
  unsigned int code = showbits(6, state);
  if (code >= 8)
    return take(PMBtab0[code >> 3], state);
  if (code == 0)
    return invalid_mbtype(state);
  return take(PMBtab1[code], state);
}

static int getBMBtype(DecoderState *state) {
  unsigned int code = showbits(6, state);
  if (code >= 8)
    return take(BMBtab0[code >> 2], state);
  if (code == 0)
    return invalid_mbtype(state);
  return take(BMBtab1[code], state);
}

// MPEG-1 D pictures: every macroblock is intra; the one bit must be 1.
static int getDMBtype(DecoderState *state) {
  if (!getbits1(state))
    stream_error("Invalid macroblock_type code\n", state);
  return MB_INTRA;
}

static int getspIMBtype(DecoderState *state) {
  unsigned int code = showbits(4, state);
  if (code == 0)
    return invalid_mbtype(state);
  return take(spIMBtab[code], state);
}

static int getspPMBtype(DecoderState *state) {
  unsigned int code = showbits(7, state);
  if (code >= 16)
    return take(spPMBtab0[code >> 3], state);
  if (code < 2)
    return invalid_mbtype(state);
  return take(spPMBtab1[code], state);
}

static int getspBMBtype(DecoderState *state) {
  unsigned int code = showbits(9, state);
  if (code >= 64)
    return take(spBMBtab0[(code >> 5) - 2], state);
  if (code >= 16)
    return take(spBMBtab1[(code >> 2) - 4], state);
  if (code < 8)
    return invalid_mbtype(state);
  return take(spBMBtab2[code - 8], state);
}

static int getSNRMBtype(DecoderState *state) {
  unsigned int code = showbits(3, state);
  if (code == 0)
    return invalid_mbtype(state);
  return take(SNRMBtab[code], state);
}

static int getMBtype_ref(DecoderState *state) {
  const LayerInput *ld = state->layer;
  if (ld->scalable_mode == SC_SNR)
    return getSNRMBtype(state);
  switch (state->pict_type) {
  case I_TYPE:
    return ld->spatial_picture ? getspIMBtype(state) : getIMBtype(state);
  case P_TYPE:
    return ld->spatial_picture ? getspPMBtype(state) : getPMBtype(state);
  case B_TYPE:
    return ld->spatial_picture ? getspBMBtype(state) : getBMBtype(state);
  case D_TYPE:
    return getDMBtype(state);
  default:
    return 0;
  }
}

static int getMV_ref(DecoderState *state) {
  if (getbits1(state))
    return 0;
  unsigned int code = showbits(9, state);
  int magnitude;
  if (code >= 64) {
    magnitude = take(MVtab0[code >> 6], state);
  } else if (code >= 24) {
    magnitude = take(MVtab1[code >> 3], state);
  } else if (code >= 12) {
    magnitude = take(MVtab2[code - 12], state);
  } else {
    stream_error("Invalid motion_vector code\n", state);
    return 0;
  }
  return getbits1(state) ? -magnitude : magnitude;
}

int getDMV(DecoderState *state) {
  if (!getbits1(state))
    return 0;
  return getbits1(state) ? -1 : 1;
}

static int getCBP_ref(DecoderState *state) {
  unsigned int code = showbits(9, state);
  if (code >= 128)
    return take(CBPtab0[code >> 4], state);
  if (code >= 8)
    return take(CBPtab1[code >> 1], state);
  if (code == 0) {
    stream_error("Invalid coded_block_pattern code\n", state);
    return 0;
  }
  return take(CBPtab2[code], state);
}

// A run of escapes adds up to at most this (far beyond any picture's
// macroblock count), so that a corrupt stream cannot overflow the sum.
constexpr int MBA_ESCAPE_LIMIT = 1 << 24;

int getMBA(DecoderState *state) {
  int sum = 0;
  unsigned int code;
  while ((code = showbits(11, state)) < 24) {
    if (code == 15) {         // macroblock_stuffing
      flushbits(11, state);
    } else if (code == 8) {   // macroblock_escape
      flushbits(11, state);
      if (sum < MBA_ESCAPE_LIMIT)
        sum += 33;
    } else {
      stream_error("Invalid macroblock_address_increment code\n", state);
      return 1;
    }
  }
  if (code >= 1024) {
    flushbits(1, state);
    return sum + 1;
  }
  if (code >= 128)
    return sum + take(MBAtab1[code >> 6], state);
  return sum + take(MBAtab2[code - 24], state);
}

// size bits follow the size code; a leading 0 bit marks a negative value.
static inline int dc_differential(int size, DecoderState *state) {
  if (size == 0)
    return 0;
  int d = getbits(size, state);
  if ((d & (1 << (size - 1))) == 0)
    d += 1 - (1 << size);
  return d;
}

static int getDClum_ref(DecoderState *state) {
  unsigned int code = showbits(5, state);
  int size;
  if (code < 31)
    size = take(DClumtab0[code], state);
  else
    size = take(DClumtab1[showbits(9, state) - 496], state);
  return dc_differential(size, state);
}

static int getDCchrom_ref(DecoderState *state) {
  unsigned int code = showbits(5, state);
  int size;
  if (code < 31)
    size = take(DCchromtab0[code], state);
  else
    size = take(DCchromtab1[showbits(10, state) - 992], state);
  return dc_differential(size, state);
}

// The fast forms. An entry gives what the straightforward decoder returns
// for the peeked bits, the bits it consumes and need: the fewest unread bits
// in the window with which it takes the code without a refill (its widest
// peek or the end of the code, whichever is further). With fewer bits than
// that the straightforward decoder runs instead, so both leave the reader
// in the same state, refills included. need 255 marks the codes the
// straightforward decoder always takes: invalid codes with their messages.
struct FastVlc {
  int8_t value;
  uint8_t length;
  uint8_t need;
  uint8_t size;  // DC differentials: the differential's bit count
};
constexpr uint8_t NEED_SLOW = 255;

static inline int max_int(int a, int b) { return a > b ? a : b; }

// motion_code with its sign, by the top 8 of 11 peeked bits (codes of up to
// 8 bits with the sign), and by all 11 bits below 48 (the longer codes).
static FastVlc mv_short[256];
static FastVlc mv_long[48];

// The straightforward decoder's result for the 11 bits w: a 1 first is
// value 0 (1 bit); otherwise the code after that bit, then the sign.
static FastVlc mv_entry(unsigned int w) {
  if (w >= 1024)
    return {0, 1, 1, 0};
  const unsigned int code = w >> 1;  // the 9 bits after the leading 0
  VlcEntry e;
  if (code >= 64)
    e = MVtab0[code >> 6];
  else if (code >= 24)
    e = MVtab1[code >> 3];
  else if (code >= 12)
    e = MVtab2[code - 12];
  else
    return {0, 0, NEED_SLOW, 0};
  const int length = e.length + 2;  // leading 0, code, sign
  const bool negative = (w >> (11 - length)) & 1;
  return {(int8_t)(negative ? -e.value : e.value), (uint8_t)length, (uint8_t)max_int(10, length), 0};
}

// DC sizes with their peek widths: luminance by 9 bits, chrominance by 10.
static FastVlc dc_lum[512];
static FastVlc dc_chrom[1024];

static FastVlc dc_entry(const VlcEntry *short_tab, const VlcEntry *long_tab, int bits,
                        unsigned int w) {
  const unsigned int code = w >> (bits - 5);
  VlcEntry e;
  int peek;
  if (code < 31) {
    e = short_tab[code];
    peek = 5;
  } else {
    e = long_tab[w - (31u << (bits - 5))];
    peek = bits;
  }
  return {0, e.length, (uint8_t)max_int(peek, e.length + e.value), (uint8_t)e.value};
}

// coded_block_pattern by 9 bits; macroblock_type of P and B pictures by 6.
static FastVlc cbp_fast[512];
static FastVlc pmb_fast[64];
static FastVlc bmb_fast[64];

static FastVlc plain_entry(const VlcEntry &e, int peek) {
  if (e.length == 0)
    return {0, 0, NEED_SLOW, 0};
  return {e.value, e.length, (uint8_t)peek, 0};
}

static bool build_fast_tables() {
  for (unsigned int b = 0; b < 256; b++)
    mv_short[b] = b < 6 ? FastVlc{0, 0, NEED_SLOW, 0} : mv_entry(b << 3);
  for (unsigned int w = 0; w < 48; w++)
    mv_long[w] = mv_entry(w);
  for (unsigned int w = 0; w < 512; w++)
    dc_lum[w] = dc_entry(DClumtab0, DClumtab1, 9, w);
  for (unsigned int w = 0; w < 1024; w++)
    dc_chrom[w] = dc_entry(DCchromtab0, DCchromtab1, 10, w);
  for (unsigned int w = 0; w < 512; w++) {
    const VlcEntry none = {-1, 0};
    cbp_fast[w] = plain_entry(w >= 128 ? CBPtab0[w >> 4] : w >= 8 ? CBPtab1[w >> 1]
                                                         : w > 0  ? CBPtab2[w]
                                                                  : none,
                              9);
  }
  for (unsigned int w = 0; w < 64; w++) {
    pmb_fast[w] = plain_entry(w >= 8 ? PMBtab0[w >> 3] : PMBtab1[w], 6);
    bmb_fast[w] = plain_entry(w >= 8 ? BMBtab0[w >> 2] : BMBtab1[w], 6);
  }
  return true;
}
[[maybe_unused]] static const bool fast_tables_built = build_fast_tables();

// A code of one table by the top bits of the peek: the entry's value, or
// what the straightforward decoder returns when the window is too short or
// the code invalid.
static inline int take_fast(const FastVlc *table, int bits, int (*slow)(DecoderState *),
                            DecoderState *state) {
  LayerInput *ld = state->layer;
  const FastVlc e = table[window_bits(ld, bits)];
  if (ld->bits_available < e.need)
    return slow(state);
  flushbits(e.length, state);  // never refills: the window holds need bits
  return e.value;
}

int getMBtype(DecoderState *state) {
  const LayerInput *ld = state->layer;
  if (!_mpeg2_reference_path && ld->scalable_mode != SC_SNR && !ld->spatial_picture) {
    if (state->pict_type == P_TYPE)
      return take_fast(pmb_fast, 6, getMBtype_ref, state);
    if (state->pict_type == B_TYPE)
      return take_fast(bmb_fast, 6, getMBtype_ref, state);
  }
  return getMBtype_ref(state);
}

int getCBP(DecoderState *state) {
  if (_mpeg2_reference_path)
    return getCBP_ref(state);
  return take_fast(cbp_fast, 9, getCBP_ref, state);
}

int getMV(DecoderState *state) {
  if (_mpeg2_reference_path)
    return getMV_ref(state);
  LayerInput *ld = state->layer;
  const unsigned int w = window_bits(ld, 11);
  const FastVlc e = w >= 48 ? mv_short[w >> 3] : mv_long[w];
  if (ld->bits_available < e.need)
    return getMV_ref(state);
  flushbits(e.length, state);
  return e.value;
}

// Size code and differential from one 32-bit peek; a leading 0 bit of the
// differential makes it negative (subtracting 2^size - 1, which is 0 for
// size 0).
static inline int dc_fast(const FastVlc *table, int bits, int (*slow)(DecoderState *),
                          DecoderState *state) {
  LayerInput *ld = state->layer;
  const uint32_t w = window_bits(ld, 32);
  const FastVlc e = table[w >> (32 - bits)];
  if (ld->bits_available < e.need)
    return slow(state);
  const uint32_t rest = w << e.length;
  const int size = e.size;
  int d = (int)((rest >> 1) >> (31 - size));
  d -= ((1 << size) - 1) & ((int)(rest >> 31) - 1);
  flushbits(e.length + size, state);
  return d;
}

int getDClum(DecoderState *state) {
  if (_mpeg2_reference_path)
    return getDClum_ref(state);
  return dc_fast(dc_lum, 9, getDClum_ref, state);
}

int getDCchrom(DecoderState *state) {
  if (_mpeg2_reference_path)
    return getDCchrom_ref(state);
  return dc_fast(dc_chrom, 10, getDCchrom_ref, state);
}
