// Coefficient block decoders. Each coefficient is one 16-bit peek, a range
// test on the leading zeros that picks the table, one table load and one
// consume of code and sign bit together; inverse quantisation is
// multiplications and a shift.
#include "getblk.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dcttab.h"
#include "decoder.h"
#include "getbits.h"
#include "getvlc.h"

static inline int16_t clamp12(long long v) {
  return (int16_t)(v > 2047 ? 2047 : (v < -2048 ? -2048 : v));
}

// Adds a DC differential to a predictor; wraps instead of overflowing on
// streams that are far out of range (the stored value is clamped anyway).
static inline int add_pred(int pred, int diff) {
  return (int)((unsigned int)pred + (unsigned int)diff);
}

// MPEG-1 escape level after the 6-bit run: 8 bits, or 16 bits when the
// first byte is 0 or 128. Returns the signed level.
static inline int mpeg1_escape_level(DecoderState *state) {
  int b = getbits(8, state);
  if (b == 0)
    return getbits(8, state);
  if (b == 128)
    return getbits(8, state) - 256;
  return b > 128 ? b - 256 : b;
}

// MPEG-1 dequantised magnitude d: oddified, then clamped by sign.
static inline int16_t mpeg1_store(int d, bool negative) {
  if (d != 0)
    d = (d - 1) | 1;
  if (negative)
    return (int16_t)(d > 2048 ? -2048 : -d);
  return (int16_t)(d > 2047 ? 2047 : d);
}

// Table zero for every coefficient but the first of a non-intra block, by the
// top 8 bits of the peek (4..255: the codes of up to 8 bits), so that the
// common codes take one load without the range tests.
static DctEntry table0_by_byte[256];

static bool build_table0_by_byte() {
  for (int b = 4; b < 256; b++)
    table0_by_byte[b] = b >= 64 ? DCTtabnext[(b >> 4) - 4] : DCTtab0[b - 4];
  return true;
}
[[maybe_unused]] static const bool table0_by_byte_built = build_table0_by_byte();

// The four kinds of block: syntax (MPEG-1 or MPEG-2) and intra or not.
enum BlockKind { MPEG1_INTRA, MPEG1_INTER, MPEG2_INTRA, MPEG2_INTER };

struct BlockMessages {
  const char *invalid_code;
  const char *bad_escape;
  const char *out_of_bounds;
};

static const BlockMessages messages[4] = {
    {"invalid Huffman code in getintrablock()\n", nullptr,
     "DCT coeff index (i) out of bounds (intra)\n"},
    {"invalid Huffman code in getinterblock()\n", nullptr,
     "DCT coeff index (i) out of bounds (inter)\n"},
    {"invalid Huffman code in getmpg2intrablock()\n",
     "invalid signed_level (escape) in getmpg2intrablock()\n",
     "DCT coeff index (i) out of bounds (intra2)\n"},
    {"invalid Huffman code in getmpg2interblock()\n",
     "invalid signed_level (escape) in getmpg2interblock()\n",
     "DCT coeff index (i) out of bounds (inter2)\n"},
};

// Decodes the coefficients of one block from scan index i up to end of block
// (or, with limit above 0, up to limit coefficients), dequantises them with
// the weights qmat and the scale qscale, and stores them at their natural
// positions. table1 selects table one (MPEG-2 intra only). Returns the sum
// of the values stored (its parity is what the mismatch control needs).
template <BlockKind kind>
static int coefficients(int i, int16_t *bp, const unsigned char *scan, const int *qmat,
                         int qscale, bool table1, int limit, DecoderState *state) {
  constexpr bool intra = kind == MPEG1_INTRA || kind == MPEG2_INTRA;
  constexpr bool mpeg2 = kind == MPEG2_INTRA || kind == MPEG2_INTER;
  const BlockMessages &msg = messages[kind];
  int count = 0;
  int sum = 0;
  for (;; i++) {
    unsigned int code = showbits(16, state);
    const DctEntry *tab;
    if (code >= 1024 && !(!intra && i == 0))
      tab = (mpeg2 && intra && table1) ? &DCTtab0a[(code >> 8) - 4] : &table0_by_byte[code >> 8];
    else
      tab = (mpeg2 && intra && table1) ? dct_lookup_table1(code)
                                       : dct_lookup_table0(code, !intra && i == 0);
    if (tab == nullptr) {
      stream_error(msg.invalid_code, state);
      return sum;
    }
    const int length = tab->length;
    int run, level;
    bool negative;
    if (tab->run < DCT_EOB && length < 16) {
      // The common case: the sign bit follows the code among the bits
      // already peeked, and code and sign are consumed together.
      run = tab->run;
      level = tab->level;
      negative = (code >> (15 - length)) & 1;
      flushbits(length + 1, state);
    } else {
      flushbits(length, state);
      if (tab->run == DCT_EOB)
        return sum;
      if (tab->run == DCT_ESC) {
        run = getbits(6, state);
        if (mpeg2) {
          int s = getbits(12, state);
          if ((s & 2047) == 0) {
            stream_error(msg.bad_escape, state);
            return sum;
          }
          negative = s > 2047;
          level = negative ? 4096 - s : s;
        } else {
          int v = mpeg1_escape_level(state);
          negative = v < 0;
          level = negative ? -v : v;
        }
      } else {
        run = tab->run;
        level = tab->level;
        negative = getbits1(state) != 0;
      }
    }
    i += run;
    if (i > 63) {
      stream_error(msg.out_of_bounds, state);
      return sum;
    }
    int j = scan[i];
    if (kind == MPEG1_INTRA) {
      bp[j] = mpeg1_store((level * qscale * qmat[j]) >> 3, negative);
    } else if (kind == MPEG1_INTER) {
      bp[j] = mpeg1_store(((2 * level + 1) * qscale * qmat[j]) >> 4, negative);
    } else {
      int f = intra ? (level * qscale * qmat[j]) >> 4 : ((2 * level + 1) * qscale * qmat[j]) >> 5;
      const int16_t c = clamp12(negative ? -f : f);
      bp[j] = c;
      sum += c;
    }
    if (++count == limit)
      return sum;
  }
}

// Intra DC: the size code and differential of the block's colour component,
// added to its predictor.
static inline int intra_dc(int cc, int dc_dct_pred[3], DecoderState *state) {
  int diff = cc == 0 ? getDClum(state) : getDCchrom(state);
  dc_dct_pred[cc] = add_pred(dc_dct_pred[cc], diff);
  return dc_dct_pred[cc];
}

void getintrablock(int block_number, int dc_dct_pred[3], DecoderState *state) {
  LayerInput *ld = state->layer;
  int16_t *bp = ld->block[block_number];
  int cc = block_number < 4 ? 0 : (block_number == 4 ? 1 : 2);
  bp[0] = clamp12((long long)intra_dc(cc, dc_dct_pred, state) * 8);
  coefficients<MPEG1_INTRA>(1, bp, _mpeg2_zig_zag_scan, ld->intra_quantiser_matrix,
                            ld->quantiser_scale, false, 0, state);
}

void getinterblock(int block_number, DecoderState *state) {
  LayerInput *ld = state->layer;
  coefficients<MPEG1_INTER>(0, ld->block[block_number], _mpeg2_zig_zag_scan,
                            ld->non_intra_quantiser_matrix, ld->quantiser_scale, false, 0,
                            state);
}

// Data partitioning: the coefficient layer is the base layer, and the second
// partition (carried by an enhancement layer that is never fed) is not read.
// A block whose coefficients all lie in the second partition stays empty; a
// block cut at the priority breakpoint keeps the coefficients before it.
// Returns how many coefficients the base layer holds (0 when none), or -1
// when the layer is not partitioned (no limit).
static inline int partition_limit(DecoderState *state) {
  LayerInput *base = state->base_layer;
  if (base == nullptr || base->scalable_mode != SC_DP)
    return -1;
  state->layer = base;
  return base->priority_breakpoint > 63 ? base->priority_breakpoint - 63 : 0;
}

static inline const unsigned char *mpeg2_scan(const LayerInput *ld) {
  return ld->alternate_scan ? _mpeg2_alternate_scan : _mpeg2_zig_zag_scan;
}

int getmpg2intrablock(int block_number, int dc_dct_pred[3], DecoderState *state) {
  int limit = partition_limit(state);
  if (limit == 0)
    return 0;
  LayerInput *ld = state->layer;
  int16_t *bp = ld->block[block_number];
  const int *qmat = (block_number < 4 || state->chroma_format == CHROMA420)
                        ? ld->intra_quantiser_matrix
                        : ld->chroma_intra_quantiser_matrix;
  int cc = block_number < 4 ? 0 : 1 + (block_number & 1);
  int scale = 1 << (3 - (state->intra_dc_precision & 3));
  bp[0] = clamp12((long long)intra_dc(cc, dc_dct_pred, state) * scale);
  return bp[0] + coefficients<MPEG2_INTRA>(1, bp, mpeg2_scan(ld), qmat, ld->quantiser_scale,
                                           state->intra_vlc_format != 0, limit, state);
}

int getmpg2interblock(int block_number, DecoderState *state) {
  int limit = partition_limit(state);
  if (limit == 0)
    return 0;
  LayerInput *ld = state->layer;
  const int *qmat = (block_number < 4 || state->chroma_format == CHROMA420)
                        ? ld->non_intra_quantiser_matrix
                        : ld->chroma_non_intra_quantiser_matrix;
  return coefficients<MPEG2_INTER>(0, ld->block[block_number], mpeg2_scan(ld), qmat,
                                   ld->quantiser_scale, false, limit, state);
}

void saturate(int16_t *block) {
  int sum = 0;
  for (int i = 0; i < 64; i++) {
    int v = block[i];
    v = v > 2047 ? 2047 : (v < -2048 ? -2048 : v);
    block[i] = (int16_t)v;
    sum += v;
  }
  if ((sum & 1) == 0)
    block[63] ^= 1;
}

void saturate_sse2(int16_t *block) {
#if defined(__SSE2__)
  const __m128i lo = _mm_set1_epi16(-2048), hi = _mm_set1_epi16(2047), one = _mm_set1_epi16(1);
  __m128i sum = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 8) {
    __m128i v = _mm_loadu_si128((const __m128i *)(block + i));
    v = _mm_min_epi16(_mm_max_epi16(v, lo), hi);
    _mm_storeu_si128((__m128i *)(block + i), v);
    sum = _mm_add_epi32(sum, _mm_madd_epi16(v, one));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  if ((_mm_cvtsi128_si32(sum) & 1) == 0)
    block[63] ^= 1;
#else
  saturate(block);
#endif
}
