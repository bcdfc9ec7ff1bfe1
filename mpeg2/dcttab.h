// DCT coefficient code tables shared by the block decoders (getblk.cpp) and
// their tests. An entry describes the one code a prefix of the peeked bits
// begins with: its run, its level magnitude (the sign bit follows the code)
// and its length without the sign bit.
#ifndef MPEG2_DCTTAB_H
#define MPEG2_DCTTAB_H

#include <cstdint>

struct DctEntry {
  uint8_t run;     // zero coefficients before this one; DCT_EOB and DCT_ESC mark the special codes
  int8_t level;    // magnitude of the coefficient
  uint8_t length;  // bits of the code, sign bit not included
};

constexpr uint8_t DCT_EOB = 64;  // end_of_block
constexpr uint8_t DCT_ESC = 65;  // escape: 6-bit run and a fixed-length level follow

// Table zero, indexed by the top 4 bits (values 4..15) of the 16-bit peek.
extern const DctEntry DCTtabfirst[12];  // first coefficient of a non-intra block
extern const DctEntry DCTtabnext[12];   // every other coefficient
// Table zero, top 8 bits, values 4..63.
extern const DctEntry DCTtab0[60];
// Table one, top 8 bits, values 4..255.
extern const DctEntry DCTtab0a[252];
// Top 10 bits, values 8..15: table zero and table one.
extern const DctEntry DCTtab1[8];
extern const DctEntry DCTtab1a[8];
// Both tables: top 12, 13, 14, 15 and 16 bits, values 16..31 each.
extern const DctEntry DCTtab2[16];
extern const DctEntry DCTtab3[16];
extern const DctEntry DCTtab4[16];
extern const DctEntry DCTtab5[16];
extern const DctEntry DCTtab6[16];

// Lookups used by the block decoders: the entry for a 16-bit peek (0..65535),
// chosen by its leading zeros; every index stays inside its table.

// Table zero; null for an invalid code (twelve or more leading zeros).
// first selects the first-coefficient form of a non-intra block.
static inline const DctEntry *dct_lookup_table0(unsigned int code, bool first) {
  if (code >= 16384)
    return first ? &DCTtabfirst[(code >> 12) - 4] : &DCTtabnext[(code >> 12) - 4];
  if (code >= 1024)
    return &DCTtab0[(code >> 8) - 4];
  if (code >= 512)
    return &DCTtab1[(code >> 6) - 8];
  if (code >= 256)
    return &DCTtab2[(code >> 4) - 16];
  if (code >= 128)
    return &DCTtab3[(code >> 3) - 16];
  if (code >= 64)
    return &DCTtab4[(code >> 2) - 16];
  if (code >= 32)
    return &DCTtab5[(code >> 1) - 16];
  if (code >= 16)
    return &DCTtab6[code - 16];
  return nullptr;
}

// Table one (MPEG-2 intra blocks with intra_vlc_format 1).
static inline const DctEntry *dct_lookup_table1(unsigned int code) {
  if (code >= 1024)
    return &DCTtab0a[(code >> 8) - 4];
  if (code >= 512)
    return &DCTtab1a[(code >> 6) - 8];
  return dct_lookup_table0(code, false);
}

#endif
