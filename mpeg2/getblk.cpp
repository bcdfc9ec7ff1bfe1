// Coefficient block decoders. In the straightforward form each coefficient
// is one 16-bit peek, a range test on the leading zeros that picks the
// table, one table load and one consume of code and sign bit together;
// inverse quantisation is multiplications and a shift. The fast form holds
// the reader in registers for the whole block and takes most codes with one
// load from a table by the top byte; both leave the same results and the
// same reader state.
#include "getblk.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstring>

#include "dcttab.h"
#include "decoder.h"
#include "getbits.h"
#include "getvlc.h"
#include "store.h"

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

// The fast form of coefficients: the same steps, the same results and the
// same reader state afterwards, with the reader held in registers for the
// whole block.
//
// BlockReader mirrors the layer's bit reader exactly: rp and ba are read_ptr
// (as an offset into read_history, which read_buffer directly follows) and
// bits_available, refilled at the same steps as showbits and flushbits
// refill them. The bit window always holds the 12 bytes before rp, in
// read_buffer or, for the first refill of a block, the last bytes of the
// block before in read_history, so peeks read straight out of them, at bit
// position 8 * rp - ba. The window is written back once, at the end.
struct BlockReader {
  const unsigned char *buf;
  unsigned int rp;
  int ba;
};

// The start of read_history, as the start of the bytes that read_history
// and read_buffer hold together.
static inline unsigned char *history_start(LayerInput *ld) {
  static_assert(offsetof(LayerInput, read_buffer) ==
                    offsetof(LayerInput, read_history) + READ_HISTORY_SIZE,
                "read_buffer directly follows read_history");
  return (unsigned char *)((uintptr_t)ld->read_buffer - READ_HISTORY_SIZE);
}

// How far rp may go: the layer's fast_limit, 8 bytes short of the end of
// read_buffer and 16 short of the end of the zeros that stand behind the
// bound of slice data. A coefficient (its code, sign and escape) refills the
// reader at most once more after the refill that the limit is checked at,
// so rp stays at most 8 bytes past the limit, and a peek loads 8 bytes from
// at most rp: every load stays inside read_buffer, and every byte read
// behind the bound is one of those zeros, as the layer's reader hands them
// out. No refill reads the next block of the file. A refill that would take
// rp past the limit is not made: the block is finished by the
// straightforward reader from there. Behind the bound the layer's reader
// keeps read_ptr where it first went past it and counts the further bytes
// in bound_overrun; a read_ptr that stands further on, with bound_overrun
// that much smaller, reads alike.

static inline void br_need(BlockReader &r, int n) {
  if (r.ba < n) {
    r.ba += 64;
    r.rp += 8;
  }
}

static inline void br_skip(BlockReader &r, int n) {
  r.ba -= n;
  if (r.ba < 0) {
    r.ba += 64;
    r.rp += 8;
  }
}

// The unread bits, first bit most significant; at least 57 of them valid.
static inline uint64_t br_peek(const BlockReader &r) {
  const unsigned int pos = 8 * r.rp - (unsigned int)r.ba;
  uint64_t w;
  std::memcpy(&w, r.buf + (pos >> 3), 8);
  return __builtin_bswap64(w) << (pos & 7);
}

static inline int br_get(BlockReader &r, int n) {
  br_need(r, n);
  const int v = (int)(br_peek(r) >> (64 - n));
  br_skip(r, n);
  return v;
}

// Stores the reader state back into the layer: bits_available, read_ptr, the
// window and bits_consumed advanced by the bits taken since start.
static inline void br_put_back(BlockReader r, unsigned int start, LayerInput *ld) {
  if (r.ba < 0) {
    // The sign of a 16-bit code, read by the reader after a refill.
    r.ba += 64;
    r.rp += 8;
  }
  unsigned char *rp = history_start(ld) + r.rp;
  if (rp != ld->read_ptr) {
    std::memcpy(ld->bit_window, rp - 12, 12);
    ld->read_ptr = rp;
  }
  ld->bits_available = r.ba;
  ld->bits_consumed =
      (int)((unsigned int)ld->bits_consumed + (8 * r.rp - (unsigned int)r.ba - start));
}

// One entry per top byte of the peek, for one kind of block: run, the length
// of code and sign bit together, and the factor the dequantisation
// multiplies by (level for intra blocks, 2 * level + 1 for the others), for
// the codes of up to 8 bits. End of block has run DCT_EOB and the code
// length; FAST_ESCAPE marks the escape (its code length in length). The
// codes that begin with six zeros come from the long tables instead.
struct FastEntry {
  uint8_t run;
  uint8_t length;
  uint16_t factor;
};
constexpr uint8_t FAST_ESCAPE = 65;
constexpr uint8_t FAST_LONG = 66;

enum FastTable { FAST_INTRA0, FAST_INTRA1, FAST_INTER_FIRST, FAST_INTER, FAST_TABLES };
static FastEntry fast_tables[FAST_TABLES][256];
// The codes that begin with six zeros (10 to 16 bits), by the 16-bit peek
// (0..1023), for intra blocks in table zero and in table one and for the
// other blocks: entries as in the fast tables. Run FAST_LONG marks the peeks
// that begin no code.
enum LongTable { LONG_INTRA0, LONG_INTRA1, LONG_INTER, LONG_TABLES };
static FastEntry long_tables[LONG_TABLES][1024];

static FastEntry fast_entry(const DctEntry &e, bool intra) {
  if (e.run < DCT_EOB)
    return {e.run, (uint8_t)(e.length + 1), (uint16_t)(intra ? e.level : 2 * e.level + 1)};
  if (e.run == DCT_EOB)
    return {DCT_EOB, e.length, 0};
  return {FAST_ESCAPE, e.length, 0};
}

static bool build_fast_tables() {
  for (int b = 0; b < 256; b++) {
    FastEntry *t = &fast_tables[0][b];
    if (b < 4) {
      for (int k = 0; k < FAST_TABLES; k++)
        t[256 * k] = FastEntry{FAST_LONG, 0, 0};
      continue;
    }
    t[256 * FAST_INTRA0] = fast_entry(table0_by_byte[b], true);
    t[256 * FAST_INTRA1] = fast_entry(DCTtab0a[b - 4], true);
    t[256 * FAST_INTER] = fast_entry(table0_by_byte[b], false);
    t[256 * FAST_INTER_FIRST] =
        fast_entry(b >= 64 ? DCTtabfirst[(b >> 4) - 4] : DCTtab0[b - 4], false);
  }
  for (unsigned int code = 0; code < 1024; code++) {
    for (int t = 0; t < LONG_TABLES; t++) {
      const DctEntry *e = t == LONG_INTRA1 ? dct_lookup_table1(code) : dct_lookup_table0(code, false);
      long_tables[t][code] = e == nullptr ? FastEntry{FAST_LONG, 0, 0}
                                          : fast_entry(*e, t != LONG_INTER);
    }
  }
  return true;
}
[[maybe_unused]] static const bool fast_tables_built = build_fast_tables();

// What the slow lookups found for one code.
enum SlowResult { SLOW_COEFFICIENT, SLOW_END, SLOW_ERROR };

// Decodes one code the way coefficients does (every table, escapes, errors),
// on the register-held reader. w is the peek after the 16-bit refill.
template <BlockKind kind>
static inline SlowResult slow_code(BlockReader &r, uint64_t w, bool first, bool table1, int &run,
                                   int &level, bool &negative, unsigned int start,
                                   DecoderState *state) {
  constexpr bool mpeg2 = kind == MPEG2_INTRA || kind == MPEG2_INTER;
  const BlockMessages &msg = messages[kind];
  const unsigned int code = (unsigned int)(w >> 48);
  const DctEntry *tab = (mpeg2 && table1) ? dct_lookup_table1(code) : dct_lookup_table0(code, first);
  if (tab == nullptr) {
    br_put_back(r, start, state->layer);
    stream_error(msg.invalid_code, state);
    return SLOW_ERROR;
  }
  const int length = tab->length;
  if (tab->run < DCT_EOB && length < 16) {
    run = tab->run;
    level = tab->level;
    negative = (code >> (15 - length)) & 1;
    br_skip(r, length + 1);
    return SLOW_COEFFICIENT;
  }
  br_skip(r, length);
  if (tab->run == DCT_EOB)
    return SLOW_END;
  if (tab->run == DCT_ESC) {
    run = br_get(r, 6);
    if (mpeg2) {
      const int s = br_get(r, 12);
      if ((s & 2047) == 0) {
        br_put_back(r, start, state->layer);
        stream_error(msg.bad_escape, state);
        return SLOW_ERROR;
      }
      negative = s > 2047;
      level = negative ? 4096 - s : s;
    } else {
      int v = br_get(r, 8);
      if (v == 0)
        v = br_get(r, 8);
      else if (v == 128)
        v = br_get(r, 8) - 256;
      else if (v > 128)
        v -= 256;
      negative = v < 0;
      level = negative ? -v : v;
    }
    return SLOW_COEFFICIENT;
  }
  run = tab->run;
  level = tab->level;
  negative = br_get(r, 1) != 0;
  return SLOW_COEFFICIENT;
}

// The next bits for the table lookups: w holds them first bit most
// significant, avail of them valid (at least 57 after a load).
static inline void cache_load(const BlockReader &r, uint64_t &w, int &avail) {
  w = br_peek(r);
  avail = 64 - (int)((8 * r.rp - (unsigned int)r.ba) & 7);
}

template <BlockKind kind>
static int coefficients_fast(int i, int16_t *bp, const unsigned char *scan, const int *qmat,
                             int qscale, bool table1, DecoderState *state) {
  constexpr bool intra = kind == MPEG1_INTRA || kind == MPEG2_INTRA;
  constexpr bool mpeg2 = kind == MPEG2_INTRA || kind == MPEG2_INTER;
  LayerInput *ld = state->layer;
  const uintptr_t off = (uintptr_t)ld->read_ptr - (uintptr_t)ld->read_buffer;
  // read_ptr in read_history (far out as an unsigned offset), or too near
  // the end of the block or the bound of slice data: the straightforward
  // reader takes the whole block. (Unread bits of the block before lie in
  // read_history, which holds the 10 bytes before read_ptr that the window
  // may have left unread.)
  if (off > (unsigned int)ld->fast_limit)
    return coefficients<kind>(i, bp, scan, qmat, qscale, table1, 0, state);
  const unsigned int limit = (unsigned int)ld->fast_limit + READ_HISTORY_SIZE;
  BlockReader r{history_start(ld), (unsigned int)off + READ_HISTORY_SIZE, ld->bits_available};
  const unsigned int start = 8 * r.rp - (unsigned int)r.ba;
  const bool one = mpeg2 && intra && table1;
  const FastEntry *fast_tab =
      fast_tables[intra ? (one ? FAST_INTRA1 : FAST_INTRA0) : FAST_INTER_FIRST];
  const FastEntry *long_tab = long_tables[intra ? (one ? LONG_INTRA1 : LONG_INTRA0) : LONG_INTER];
  int sum = 0;
  uint64_t w;
  int avail;
  cache_load(r, w, avail);
  for (;; i++) {
    // The refill of the 16-bit peek, at the same step as the reader's.
    const int fill = r.ba < 16;
    const unsigned int rp = r.rp + (fill << 3);
    if (__builtin_expect(rp > limit, 0)) {
      br_put_back(r, start, ld);
      return sum + coefficients<kind>(i, bp, scan, qmat, qscale, table1, 0, state);
    }
    r.ba += fill << 6;
    r.rp = rp;
    // Codes of up to 8 bits by the top byte, longer ones (six leading
    // zeros) by the top ten bits.
    const unsigned int top = (unsigned int)(w >> 56);
    const FastEntry e = top < 4 ? long_tab[(w >> 48) & 1023] : fast_tab[top];
    int run, factor;
    bool negative;
    if (__builtin_expect(e.run < DCT_EOB, 1)) {
      // Code and sign within the peek. bits_available stays at 0 or above,
      // but for the 16-bit codes: their sign takes it to -1, where the
      // reader has refilled before reading the sign. The next peek's refill
      // or br_put_back makes up for it (both add the same 64 bits).
      run = e.run;
      factor = e.factor;
      negative = (w >> (64 - e.length)) & 1;
      w <<= e.length;
      avail -= e.length;
      r.ba -= e.length;
      if (avail < 17)
        cache_load(r, w, avail);
    } else if (e.run == DCT_EOB) {
      r.ba -= e.length;
      br_put_back(r, start, ld);
      return sum;
    } else {
      bool done = false;
      if (mpeg2 && e.run == FAST_ESCAPE) {
        // Escape code, then 6 bits of run and 12 of signed level, each read
        // with the reader's refills.
        br_skip(r, 6);
        run = br_get(r, 6);
        const int v = br_get(r, 12);
        if ((v & 2047) == 0) {
          br_put_back(r, start, ld);
          stream_error(messages[kind].bad_escape, state);
          return sum;
        }
        negative = v > 2047;
        const int level = negative ? 4096 - v : v;
        factor = intra ? level : 2 * level + 1;
        done = true;
      }
      if (!done) {
        // MPEG-1 escapes and invalid codes.
        int level;
        const bool first = !intra && fast_tab != fast_tables[FAST_INTER];
        const SlowResult res =
            slow_code<kind>(r, br_peek(r), first, table1, run, level, negative, start, state);
        if (res == SLOW_ERROR)
          return sum;
        if (res == SLOW_END) {
          br_put_back(r, start, ld);
          return sum;
        }
        factor = intra ? level : 2 * level + 1;
      }
      cache_load(r, w, avail);
    }
    if (!intra)
      fast_tab = fast_tables[FAST_INTER];
    i += run;
    if (i > 63) {
      br_put_back(r, start, ld);
      stream_error(messages[kind].out_of_bounds, state);
      return sum;
    }
    const int j = scan[i];
    if (kind == MPEG1_INTRA) {
      bp[j] = mpeg1_store((factor * qscale * qmat[j]) >> 3, negative);
    } else if (kind == MPEG1_INTER) {
      bp[j] = mpeg1_store((factor * qscale * qmat[j]) >> 4, negative);
    } else {
      int f = (factor * qscale * qmat[j]) >> (intra ? 4 : 5);
      // -f when negative, clamped to -2048..2047, without branches.
      const int neg = negative;
      f = f < 2047 + neg ? f : 2047 + neg;
      const int c = (f ^ -neg) + neg;
      bp[j] = (int16_t)c;
      sum += c;
    }
  }
}

// The block decoders use the fast form unless the straightforward one is
// asked for, or the block is cut at a priority breakpoint.
template <BlockKind kind>
static inline int decode_coefficients(int i, int16_t *bp, const unsigned char *scan,
                                      const int *qmat, int qscale, bool table1, int limit,
                                      DecoderState *state) {
  if (_mpeg2_reference_path || limit > 0)
    return coefficients<kind>(i, bp, scan, qmat, qscale, table1, limit, state);
  return coefficients_fast<kind>(i, bp, scan, qmat, qscale, table1, state);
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
  decode_coefficients<MPEG1_INTRA>(1, bp, _mpeg2_zig_zag_scan, ld->intra_quantiser_matrix,
                            ld->quantiser_scale, false, 0, state);
}

void getinterblock(int block_number, DecoderState *state) {
  LayerInput *ld = state->layer;
  decode_coefficients<MPEG1_INTER>(0, ld->block[block_number], _mpeg2_zig_zag_scan,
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
  return bp[0] + decode_coefficients<MPEG2_INTRA>(1, bp, mpeg2_scan(ld), qmat, ld->quantiser_scale,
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
  return decode_coefficients<MPEG2_INTER>(0, ld->block[block_number], mpeg2_scan(ld), qmat,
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
