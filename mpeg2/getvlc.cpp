// Macroblock-level code decoders. Every table-driven code is one peek, a
// range test that picks the table, one table load and one consume; only the
// I- and D-picture macroblock types and dmvector are read bit by bit.
#include "getvlc.h"

#include <cstdio>

#include "decoder.h"
#include "getbits.h"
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

int getMBtype(DecoderState *state) {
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

int getMV(DecoderState *state) {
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

int getCBP(DecoderState *state) {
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

int getDClum(DecoderState *state) {
  unsigned int code = showbits(5, state);
  int size;
  if (code < 31)
    size = take(DClumtab0[code], state);
  else
    size = take(DClumtab1[showbits(9, state) - 496], state);
  return dc_differential(size, state);
}

int getDCchrom(DecoderState *state) {
  unsigned int code = showbits(5, state);
  int size;
  if (code < 31)
    size = take(DCchromtab0[code], state);
  else
    size = take(DCchromtab1[showbits(10, state) - 992], state);
  return dc_differential(size, state);
}
