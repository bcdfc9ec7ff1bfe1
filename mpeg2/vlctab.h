// Code tables of the macroblock layer: macroblock_address_increment, every
// macroblock_type variant, coded_block_pattern, motion_code and the intra DC
// sizes. Each table maps a k-bit prefix of the peeked bits to the code that
// prefix begins with: {value, length}. Prefixes that begin no valid code
// hold {-1, 0}; the lookups in getvlc.cpp never admit them.
//
// Included by getvlc.cpp only (and by its tests): the tables are private to
// the code decoders, they just live apart from the code.
#ifndef MPEG2_VLCTAB_H
#define MPEG2_VLCTAB_H

#include <cstdint>

struct VlcEntry {
  int8_t value;    // decoded value: macroblock_type flags, magnitude, pattern, increment or size
  uint8_t length;  // bits of the code, consumed after the lookup
};

// macroblock_type values are ORs of the MB_* flags of decoder.h:
// 1 intra, 2 pattern, 4 backward, 8 forward, 16 quant, 32 weight code,
// 64 compatible (spatial prediction only).

// P pictures, codes of 1 to 3 bits: 3-bit prefix
static const VlcEntry PMBtab0[8] = {
    {-1, 0}, {8, 3}, {2, 2}, {2, 2}, {10, 1}, {10, 1}, {10, 1}, {10, 1},
};

// P pictures, codes of 5 and 6 bits: 6-bit prefix 0..7
static const VlcEntry PMBtab1[8] = {
    {-1, 0}, {17, 6}, {18, 5}, {18, 5}, {26, 5}, {26, 5}, {1, 5}, {1, 5},
};

// B pictures, codes of 2 to 4 bits: 4-bit prefix
static const VlcEntry BMBtab0[16] = {
    {-1, 0}, {-1, 0}, {8, 4}, {10, 4}, {4, 3}, {4, 3}, {6, 3}, {6, 3},
    {12, 2}, {12, 2}, {12, 2}, {12, 2}, {14, 2}, {14, 2}, {14, 2}, {14, 2},
};

// B pictures, codes of 5 and 6 bits: 6-bit prefix 0..7
static const VlcEntry BMBtab1[8] = {
    {-1, 0}, {17, 6}, {22, 6}, {26, 6}, {30, 5}, {30, 5}, {1, 5}, {1, 5},
};

// I pictures with spatial scalability: 4-bit prefix
static const VlcEntry spIMBtab[16] = {
    {-1, 0}, {64, 4}, {17, 4}, {1, 4}, {82, 2}, {82, 2}, {82, 2}, {82, 2},
    {66, 1}, {66, 1}, {66, 1}, {66, 1}, {66, 1}, {66, 1}, {66, 1}, {66, 1},
};

// P pictures with spatial scalability, codes of 2 to 4 bits: 4-bit prefix
static const VlcEntry spPMBtab0[16] = {
    {-1, 0}, {-1, 0}, {8, 4}, {40, 4}, {26, 3}, {26, 3}, {42, 3}, {42, 3},
    {10, 2}, {10, 2}, {10, 2}, {10, 2}, {66, 2}, {66, 2}, {66, 2}, {66, 2},
};

// P pictures with spatial scalability, codes of 6 and 7 bits: 7-bit prefix 0..15
static const VlcEntry spPMBtab1[16] = {
    {-1, 0}, {-1, 0}, {64, 7}, {17, 7}, {2, 7}, {82, 7}, {58, 6}, {58, 6},
    {1, 6}, {1, 6}, {18, 6}, {18, 6}, {50, 6}, {50, 6}, {34, 6}, {34, 6},
};

// B pictures with spatial scalability, codes of 2 to 4 bits: 4-bit prefix 2..15
static const VlcEntry spBMBtab0[14] = {
    {8, 4}, {10, 4}, {4, 3}, {4, 3}, {6, 3}, {6, 3}, {12, 2}, {12, 2},
    {12, 2}, {12, 2}, {14, 2}, {14, 2}, {14, 2}, {14, 2},
};

// B pictures with spatial scalability, codes of 6 and 7 bits: 7-bit prefix 4..15
static const VlcEntry spBMBtab1[12] = {
    {26, 7}, {22, 7}, {1, 7}, {30, 7}, {40, 6}, {40, 6}, {42, 6}, {42, 6},
    {36, 6}, {36, 6}, {38, 6}, {38, 6},
};

// B pictures with spatial scalability, codes of 8 and 9 bits: 9-bit prefix 8..15
static const VlcEntry spBMBtab2[8] = {
    {17, 8}, {17, 8}, {58, 8}, {58, 8}, {54, 9}, {66, 9}, {64, 9}, {82, 9},
};

// SNR scalability: 3-bit prefix
static const VlcEntry SNRMBtab[8] = {
    {-1, 0}, {0, 3}, {18, 2}, {18, 2}, {2, 1}, {2, 1}, {2, 1}, {2, 1},
};

// motion_code magnitudes 1 to 3 (after the leading 0): 3-bit prefix
static const VlcEntry MVtab0[8] = {
    {-1, 0}, {3, 3}, {2, 2}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, {1, 1},
};

// motion_code magnitudes 4 to 7: 6-bit prefix 0..7
static const VlcEntry MVtab1[8] = {
    {-1, 0}, {-1, 0}, {-1, 0}, {7, 6}, {6, 6}, {5, 6}, {4, 5}, {4, 5},
};

// motion_code magnitudes 8 to 16: 9-bit prefix 12..23
static const VlcEntry MVtab2[12] = {
    {16, 9}, {15, 9}, {14, 9}, {13, 9}, {12, 9}, {11, 9}, {10, 8}, {10, 8},
    {9, 8}, {9, 8}, {8, 8}, {8, 8},
};

// coded_block_pattern, codes of 3 to 5 bits: 5-bit prefix
static const VlcEntry CBPtab0[32] = {
    {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0},
    {62, 5}, {2, 5}, {61, 5}, {1, 5}, {56, 5}, {52, 5}, {44, 5}, {28, 5},
    {40, 5}, {20, 5}, {48, 5}, {12, 5}, {32, 4}, {32, 4}, {16, 4}, {16, 4},
    {8, 4}, {8, 4}, {4, 4}, {4, 4}, {60, 3}, {60, 3}, {60, 3}, {60, 3},
};

// coded_block_pattern, codes of 6 to 8 bits: 8-bit prefix 0..63
static const VlcEntry CBPtab1[64] = {
    {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {58, 8}, {54, 8}, {46, 8}, {30, 8},
    {57, 8}, {53, 8}, {45, 8}, {29, 8}, {38, 8}, {26, 8}, {37, 8}, {25, 8},
    {43, 8}, {23, 8}, {51, 8}, {15, 8}, {42, 8}, {22, 8}, {50, 8}, {14, 8},
    {41, 8}, {21, 8}, {49, 8}, {13, 8}, {35, 8}, {19, 8}, {11, 8}, {7, 8},
    {34, 7}, {34, 7}, {18, 7}, {18, 7}, {10, 7}, {10, 7}, {6, 7}, {6, 7},
    {33, 7}, {33, 7}, {17, 7}, {17, 7}, {9, 7}, {9, 7}, {5, 7}, {5, 7},
    {63, 6}, {63, 6}, {63, 6}, {63, 6}, {3, 6}, {3, 6}, {3, 6}, {3, 6},
    {36, 6}, {36, 6}, {36, 6}, {36, 6}, {24, 6}, {24, 6}, {24, 6}, {24, 6},
};

// coded_block_pattern, codes of 9 bits: 9-bit prefix 0..7
static const VlcEntry CBPtab2[8] = {
    {-1, 0}, {0, 9}, {39, 9}, {27, 9}, {59, 9}, {55, 9}, {47, 9}, {31, 9},
};

// macroblock_address_increment 2 to 7: 5-bit prefix 0..15
static const VlcEntry MBAtab1[16] = {
    {-1, 0}, {-1, 0}, {7, 5}, {6, 5}, {5, 4}, {5, 4}, {4, 4}, {4, 4},
    {3, 3}, {3, 3}, {3, 3}, {3, 3}, {2, 3}, {2, 3}, {2, 3}, {2, 3},
};

// macroblock_address_increment 8 to 33: 11-bit prefix 24..127
static const VlcEntry MBAtab2[104] = {
    {33, 11}, {32, 11}, {31, 11}, {30, 11}, {29, 11}, {28, 11}, {27, 11}, {26, 11},
    {25, 11}, {24, 11}, {23, 11}, {22, 11}, {21, 10}, {21, 10}, {20, 10}, {20, 10},
    {19, 10}, {19, 10}, {18, 10}, {18, 10}, {17, 10}, {17, 10}, {16, 10}, {16, 10},
    {15, 8}, {15, 8}, {15, 8}, {15, 8}, {15, 8}, {15, 8}, {15, 8}, {15, 8},
    {14, 8}, {14, 8}, {14, 8}, {14, 8}, {14, 8}, {14, 8}, {14, 8}, {14, 8},
    {13, 8}, {13, 8}, {13, 8}, {13, 8}, {13, 8}, {13, 8}, {13, 8}, {13, 8},
    {12, 8}, {12, 8}, {12, 8}, {12, 8}, {12, 8}, {12, 8}, {12, 8}, {12, 8},
    {11, 8}, {11, 8}, {11, 8}, {11, 8}, {11, 8}, {11, 8}, {11, 8}, {11, 8},
    {10, 8}, {10, 8}, {10, 8}, {10, 8}, {10, 8}, {10, 8}, {10, 8}, {10, 8},
    {9, 7}, {9, 7}, {9, 7}, {9, 7}, {9, 7}, {9, 7}, {9, 7}, {9, 7},
    {9, 7}, {9, 7}, {9, 7}, {9, 7}, {9, 7}, {9, 7}, {9, 7}, {9, 7},
    {8, 7}, {8, 7}, {8, 7}, {8, 7}, {8, 7}, {8, 7}, {8, 7}, {8, 7},
    {8, 7}, {8, 7}, {8, 7}, {8, 7}, {8, 7}, {8, 7}, {8, 7}, {8, 7},
};

// dct_dc_size_luminance 0 to 6: 5-bit prefix (11111 continues in DClumtab1)
static const VlcEntry DClumtab0[32] = {
    {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2},
    {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2},
    {0, 3}, {0, 3}, {0, 3}, {0, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3},
    {4, 3}, {4, 3}, {4, 3}, {4, 3}, {5, 4}, {5, 4}, {6, 5}, {-1, 0},
};

// dct_dc_size_luminance 7 to 11: 9-bit prefix 496..511
static const VlcEntry DClumtab1[16] = {
    {7, 6}, {7, 6}, {7, 6}, {7, 6}, {7, 6}, {7, 6}, {7, 6}, {7, 6},
    {8, 7}, {8, 7}, {8, 7}, {8, 7}, {9, 8}, {9, 8}, {10, 9}, {11, 9},
};

// dct_dc_size_chrominance 0 to 5: 5-bit prefix (11111 continues in DCchromtab1)
static const VlcEntry DCchromtab0[32] = {
    {0, 2}, {0, 2}, {0, 2}, {0, 2}, {0, 2}, {0, 2}, {0, 2}, {0, 2},
    {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2},
    {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2},
    {3, 3}, {3, 3}, {3, 3}, {3, 3}, {4, 4}, {4, 4}, {5, 5}, {-1, 0},
};

// dct_dc_size_chrominance 6 to 11: 10-bit prefix 992..1023
static const VlcEntry DCchromtab1[32] = {
    {6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6},
    {6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6},
    {7, 7}, {7, 7}, {7, 7}, {7, 7}, {7, 7}, {7, 7}, {7, 7}, {7, 7},
    {8, 8}, {8, 8}, {8, 8}, {8, 8}, {9, 9}, {9, 9}, {10, 10}, {11, 10},
};

#endif
