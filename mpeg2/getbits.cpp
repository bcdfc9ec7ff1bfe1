// Bit reader over a layer's file descriptor: 2048-byte blocks (filled from a
// read-ahead by as many reads as a pipe needs), a 12-byte bit window refilled
// 8 bytes at a time, and the end-of-file rule that turns the rest of the
// stream into sequence_end_code words. A failed read ends the stream as damage.
// While a slice is read, its data ends at the next start code: the bytes
// behind the prefix read as zero bits, which no slice data may hold, so that
// a damaged slice fails there at the latest; the slice's end then puts the
// reader back on the start code.
#include "getbits.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "decoder.h"
#include "store.h"

// The fast block reader's limit for the bound (see LayerInput::fast_limit).
static inline int fast_limit_for(int end) {
  const int limit = end < READ_BUFFER_SIZE + 16 - BOUND_ZEROS ? end + BOUND_ZEROS - 16
                                                              : READ_BUFFER_SIZE - 8;
  return limit > 0 ? limit : 0;
}

// Sets the bound of slice data (NO_BOUND for none) and the fast block
// reader's limit that follows from it. The bytes behind the bound are
// zeros in read_buffer while it is set (given back when it is dropped):
// the reader's window never holds them, but the fast block reader reads
// straight out of read_buffer.
static inline void set_bound(LayerInput *ld, int start, int end) {
  if (ld->bound_saved_len == BOUND_ZEROS)  // (as most often: a copy of known size)
    std::memcpy(ld->read_buffer + ld->bound_saved_at, ld->bound_saved, BOUND_ZEROS);
  else if (ld->bound_saved_len != 0)
    std::memcpy(ld->read_buffer + ld->bound_saved_at, ld->bound_saved,
                (size_t)ld->bound_saved_len);
  ld->bound_saved_len = 0;
  ld->bound_start = start;
  ld->bound_end = end;
  ld->fast_limit = fast_limit_for(end);
  ld->refill_limit = (end < READ_BUFFER_SIZE ? end : READ_BUFFER_SIZE) - 8 + READ_HISTORY_SIZE;
  if (end == NO_BOUND)
    return;
  const int from = end > 0 ? end : 0;
  const int to = end + BOUND_ZEROS < READ_BUFFER_SIZE ? end + BOUND_ZEROS : READ_BUFFER_SIZE;
  ld->bound_saved_at = from;
  ld->bound_saved_len = to > from ? to - from : 0;
  if (ld->bound_saved_len == BOUND_ZEROS) {
    std::memcpy(ld->bound_saved, ld->read_buffer + from, BOUND_ZEROS);
    std::memset(ld->read_buffer + from, 0, BOUND_ZEROS);
  } else {
    std::memcpy(ld->bound_saved, ld->read_buffer + from, (size_t)ld->bound_saved_len);
    std::memset(ld->read_buffer + from, 0, (size_t)ld->bound_saved_len);
  }
}

void initbits(DecoderState *state) {
  LayerInput *ld = state->layer;
  ld->bits_available = 0;
  ld->read_ptr = ld->read_buffer + READ_BUFFER_SIZE;
  ld->bits_consumed = 0;
  ld->ahead_pos = ld->ahead_end = 0;  // the file was just positioned anew
  ld->reader_ready = 1;
  ld->bounded = 0;
  set_bound(ld, NO_BOUND, NO_BOUND);
  ld->bound_overrun = 0;
}

// The byte at offset off of read_buffer; a negative offset lies in
// read_history, which read_buffer directly follows.
static inline unsigned char *buffer_at(LayerInput *ld, intptr_t off) {
  return (unsigned char *)((uintptr_t)ld->read_buffer + (uintptr_t)off);
}

// The offset in read_buffer of the first start code prefix 00 00 01 that
// begins at or after offset from (which may lie in read_history) and lies
// wholly in the block; NO_BOUND when there is none. The straightforward
// search, by the prefix's last byte.
static int find_prefix_plain(const unsigned char *b, int from) {
  for (int i = from; i + 2 < READ_BUFFER_SIZE;) {
    const void *one = std::memchr(b + i + 2, 1, (size_t)(READ_BUFFER_SIZE - i - 2));
    if (one == nullptr)
      return NO_BOUND;
    const int at = (int)((const unsigned char *)one - b);
    if (b[at - 1] == 0 && b[at - 2] == 0)
      return at - 2;
    i = at - 1;
  }
  return NO_BOUND;
}

#if defined(__SSE2__)
// The same search by two zero bytes in a row, which slice data holds
// hardly anywhere but at its start codes (a lone byte of 1 is about as
// frequent as any other byte), 32 or 64 positions at a time.

// Each set bit k of mask: two zero bytes at i + k; the first one followed
// by 1 is the prefix.
static inline int prefix_in_mask(const unsigned char *b, int i, uint64_t mask) {
  for (; mask != 0; mask &= mask - 1) {
    const int at = i + __builtin_ctzll(mask);
    if (b[at + 2] == 1)
      return at;
  }
  return NO_BOUND;
}

static inline unsigned int zero_pairs_sse2(const unsigned char *p) {
  const __m128i pair = _mm_or_si128(_mm_loadu_si128((const __m128i *)p),
                                    _mm_loadu_si128((const __m128i *)(p + 1)));
  return (unsigned int)_mm_movemask_epi8(_mm_cmpeq_epi8(pair, _mm_setzero_si128()));
}

static inline uint64_t zero_pairs_32(const unsigned char *p) {  // reads p[0 .. 33]
  return zero_pairs_sse2(p) | (uint64_t)zero_pairs_sse2(p + 16) << 16;
}

static int find_prefix_sse2(const unsigned char *b, int i) {
  constexpr int last = READ_BUFFER_SIZE - 34;  // the last 32 positions, up to the block's end
  for (; i <= last; i += 32) {
    const uint64_t mask = zero_pairs_32(b + i);
    if (__builtin_expect(mask != 0, 0)) {
      const int at = prefix_in_mask(b, i, mask);
      if (at != NO_BOUND)
        return at;
    }
  }
  if (i >= READ_BUFFER_SIZE - 2)
    return NO_BOUND;
  // The rest, in the last 32 positions (those before i looked at already).
  return prefix_in_mask(b, last, zero_pairs_32(b + last) & ~(uint64_t)0 << (i - last));
}

__attribute__((target("avx2"))) static inline uint64_t zero_pairs_avx2(const unsigned char *p) {
  const __m256i pair = _mm256_or_si256(_mm256_loadu_si256((const __m256i *)p),
                                       _mm256_loadu_si256((const __m256i *)(p + 1)));
  return (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(pair, _mm256_setzero_si256()));
}

__attribute__((target("avx2"))) static int find_prefix_avx2(const unsigned char *b, int i) {
  for (; i + 66 <= READ_BUFFER_SIZE; i += 64) {  // reads b[i .. i + 65]
    const uint64_t mask = zero_pairs_avx2(b + i) | zero_pairs_avx2(b + i + 32) << 32;
    if (__builtin_expect(mask != 0, 0)) {
      const int at = prefix_in_mask(b, i, mask);
      if (at != NO_BOUND)
        return at;
    }
  }
  return find_prefix_sse2(b, i);
}
#endif

static int find_prefix(LayerInput *ld, int from) {
  const unsigned char *b = buffer_at(ld, 0);
#if defined(__SSE2__)
  if (!_mpeg2_reference_path)
    return _mpeg2_wide_vectors ? find_prefix_avx2(b, from) : find_prefix_sse2(b, from);
#endif
  return find_prefix_plain(b, from);
}

// Looks for the prefix that ends the slice data from bound_scan on, in the
// block now in read_buffer; a prefix that the block's end cuts is looked for
// again with the next block.
static void scan_for_bound(LayerInput *ld) {
  const int at = find_prefix(ld, ld->bound_scan);
  if (at == NO_BOUND) {
    ld->bound_scan = ld->bound_scan > READ_BUFFER_SIZE - 2 ? ld->bound_scan : READ_BUFFER_SIZE - 2;
    return;
  }
  set_bound(ld, at, at + 3);
}

// Reads the next block. The bytes come from the read-ahead, which one read
// of up to READ_AHEAD_SIZE bytes refills when it is empty. A pipe or socket
// may hand out less than asked while its writer is still at work, so reading
// goes on until the block is full or the file ends (a read never waits for
// more than the block needs); a failed read ends the data too and is reported
// (returns 0). Where the data ends, the block is padded to a word boundary and
// filled with sequence_end_code words. A layer that initbits never reset (an
// enhancement layer without a stream) reads nothing: its descriptor is no
// stream of its own.
static int read_block(LayerInput *ld) {
  std::memcpy(ld->read_history, ld->read_buffer + READ_BUFFER_SIZE - READ_HISTORY_SIZE,
              READ_HISTORY_SIZE);
  int count = 0, ok = 1;
  while (ld->reader_ready && count < READ_BUFFER_SIZE) {
    if (ld->ahead_pos >= ld->ahead_end) {
      ssize_t r = read(ld->fd, ld->read_ahead, READ_AHEAD_SIZE);
      if (r < 0 && errno == EINTR)
        continue;
      if (r < 0)
        ok = 0;
      if (r <= 0)
        break;
      ld->ahead_pos = 0;
      ld->ahead_end = (int)r;
    }
    int n = ld->ahead_end - ld->ahead_pos;
    if (n > READ_BUFFER_SIZE - count)
      n = READ_BUFFER_SIZE - count;
    std::memcpy(ld->read_buffer + count, ld->read_ahead + ld->ahead_pos, (size_t)n);
    ld->ahead_pos += n;
    count += n;
  }
  if (count < READ_BUFFER_SIZE) {
    while (count & 3)
      ld->read_buffer[count++] = 0;
    while (count < READ_BUFFER_SIZE) {
      ld->read_buffer[count++] = 0x00;
      ld->read_buffer[count++] = 0x00;
      ld->read_buffer[count++] = 0x01;
      ld->read_buffer[count++] = 0xB7;
    }
  }
  ld->read_ptr = ld->read_buffer;
  if (!ld->bounded) {
    set_bound(ld, NO_BOUND, NO_BOUND);  // also in a layer that initbits never reset
  } else if (ld->bound_end == NO_BOUND) {
    ld->bound_scan -= READ_BUFFER_SIZE;
    scan_for_bound(ld);
  }
  return ok;
}

// The offset of read_ptr in read_buffer (negative in read_history; far out
// for a layer that initbits never reset, whose read_ptr is null).
static inline intptr_t read_offset(const LayerInput *ld) {
  return (intptr_t)((uintptr_t)ld->read_ptr - (uintptr_t)ld->read_buffer);
}

// The refill of a window that reaches bound_end: the bytes from there on
// are zero, and once read_ptr is there it stays, counting the zero bytes
// handed out instead.
__attribute__((cold, noinline)) static void fill_bounded(LayerInput *ld, intptr_t off) {
  std::memset(ld->bit_window + 4, 0, 8);
  if (off >= ld->bound_end) {
    ld->bound_overrun += 8;
    ld->fast_limit = 0;  // read_ptr no longer tells where the reader is
    return;
  }
  std::memcpy(ld->bit_window + 4, ld->read_ptr, (size_t)(ld->bound_end - off));
  ld->read_ptr += 8;
}

// The refill that fillbfr does not make straight from read_buffer: at the
// end of the block (or far out of it) or at the bound of slice data.
__attribute__((noinline)) static void fill_other(intptr_t off, DecoderState *state) {
  LayerInput *ld = state->layer;
  if (off + 8 > ld->bound_end) {
    fill_bounded(ld, off);
    return;
  }
  if (off < -READ_HISTORY_SIZE || off >= READ_BUFFER_SIZE) {
    if (!read_block(ld))
      state->picture_damaged = 1;
    // The new block may hold the prefix that bounds the slice data.
    if (8 > ld->bound_end) {
      fill_bounded(ld, 0);
      return;
    }
  }
  std::memcpy(ld->bit_window + 4, ld->read_ptr, 8);
  ld->read_ptr += 8;
}

void fillbfr(DecoderState *state) {
  LayerInput *ld = state->layer;
  std::memcpy(ld->bit_window, ld->bit_window + 8, 4);
  const intptr_t off = read_offset(ld);
  ld->bits_available += 64;
  if (__builtin_expect((uintptr_t)(off + READ_HISTORY_SIZE) > (uintptr_t)ld->refill_limit, 0)) {
    fill_other(off, state);
    return;
  }
  std::memcpy(ld->bit_window + 4, ld->read_ptr, 8);
  ld->read_ptr += 8;
}

// The position of the next unread bit, in bits from the start of read_buffer.
static inline long read_position(const LayerInput *ld) {
  return 8 * (long)(read_offset(ld) + ld->bound_overrun) - ld->bits_available;
}

// Puts the reader on bit position pos (from the start of read_buffer, no
// further back than read_history reaches), with the window loaded afresh.
static void seek_bits(long pos, DecoderState *state) {
  LayerInput *ld = state->layer;
  const long base = (pos >> 3) & ~7L;  // a multiple of 8, as read_ptr always is
  ld->bits_consumed = (int)((unsigned int)ld->bits_consumed + (unsigned int)(pos - read_position(ld)));
  ld->bound_overrun = 0;
  ld->fast_limit = fast_limit_for(ld->bound_end);
  ld->read_ptr = buffer_at(ld, base);
  ld->bits_available = 0;
  fillbfr(state);
  ld->bits_available -= (int)(pos - 8 * base);
}

void bound_slice_data(DecoderState *state) {
  LayerInput *ld = state->layer;
  const long pos = read_position(ld);
  ld->bounded = 1;
  set_bound(ld, NO_BOUND, NO_BOUND);
  ld->bound_overrun = 0;
  ld->bound_scan = (int)((pos + 7) >> 3);
  scan_for_bound(ld);
  // The window may hold bytes behind the prefix already.
  if (read_offset(ld) > ld->bound_end)
    seek_bits(pos, state);
}

int end_slice_data(DecoderState *state) {
  LayerInput *ld = state->layer;
  if (!ld->bounded)
    return 0;
  // A prefix that would begin in the last bytes of the block, which the
  // reader has read into: the next block tells whether it is one. (The
  // window then holds fewer than 16 bits, so that it takes the refill.)
  if (ld->bound_end == NO_BOUND && read_position(ld) > 8L * ld->bound_scan)
    fillbfr(state);
  const long pos = read_position(ld);
  const long end = 8 * (long)ld->bound_start;
  const int past = ld->bound_end != NO_BOUND && pos > end;
  const int zeros_in_window = read_offset(ld) + ld->bound_overrun > ld->bound_end;
  ld->bounded = 0;
  set_bound(ld, NO_BOUND, NO_BOUND);
  if (past) {
    seek_bits(end, state);
  } else if (zeros_in_window) {
    if (ld->bound_overrun == 0)  // the window's bytes are those before read_ptr: put them back
      std::memcpy(ld->bit_window, ld->read_ptr - 12, 12);
    else
      seek_bits(pos, state);
  }
  return past;
}

int startcode(DecoderState *state) {
  LayerInput *ld = state->layer;
  // Behind a bound every bit reads as zero: the search begins where the
  // slice data ended.
  end_slice_data(state);
  flushbits(ld->bits_available & 7, state);
  while (showbits(24, state) != 1)
    flushbits(8, state);
  return 1;
}
