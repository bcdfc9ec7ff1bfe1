// Tests of the block write of the macroblock loop: the fast form of addblock
// against the straightforward one, for every block of every chroma format in
// frame and field pictures, both DCT types, added and intra, over random
// transformed blocks and predictions including the extremes that saturate.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "decoder.h"
#include "getpic.h"
#include "store.h"

namespace {

constexpr int kW = 48;  // three macroblocks across
constexpr int kH = 64;  // four macroblock rows, two per field

struct WriteCase {
  const char *name;
  int chroma_format;
  int picture_structure;
  int dct_type;
  int add;
};

const WriteCase kCases[] = {
    {"420 frame added", CHROMA420, FRAME_PICTURE, 0, 1},
    {"420 frame field-DCT added", CHROMA420, FRAME_PICTURE, 1, 1},
    {"420 frame intra", CHROMA420, FRAME_PICTURE, 0, 0},
    {"420 frame field-DCT intra", CHROMA420, FRAME_PICTURE, 1, 0},
    {"420 top field added", CHROMA420, TOP_FIELD, 0, 1},
    {"420 bottom field intra", CHROMA420, BOTTOM_FIELD, 0, 0},
    {"422 frame field-DCT added", CHROMA422, FRAME_PICTURE, 1, 1},
    {"422 bottom field added", CHROMA422, BOTTOM_FIELD, 0, 1},
    {"444 frame field-DCT intra", CHROMA444, FRAME_PICTURE, 1, 0},
    {"444 top field added", CHROMA444, TOP_FIELD, 0, 1},
};

struct Planes {
  std::vector<unsigned char> pl[3];
};

// Writes every block of the macroblock at (mb_x, mb_y) into planes with the
// reference path set as given; returns nothing, the planes hold the result.
void write_macroblock(const WriteCase &c, int reference, int mb_x, int mb_y, Planes &planes,
                      LayerInput *layer, int block_count) {
  const int cw = c.chroma_format == CHROMA444 ? kW : kW / 2;
  DecoderState *st = new DecoderState();
  st->coded_width = kW;
  st->chroma_width = cw;
  st->chroma_format = c.chroma_format;
  st->picture_structure = c.picture_structure;
  st->layer = layer;
  for (int cc = 0; cc < 3; cc++) {
    st->new_frame[cc] = planes.pl[cc].data();
    if (c.picture_structure == BOTTOM_FIELD)
      st->new_frame[cc] += cc ? cw : kW;
  }
  const int saved = _mpeg2_reference_path;
  _mpeg2_reference_path = reference;
  for (int bn = 0; bn < block_count; bn++)
    addblock(bn, mb_x, mb_y, c.dct_type, c.add, st);
  _mpeg2_reference_path = saved;
  delete st;
}

TEST(AddBlock, FastFormMatchesTheClipTableOnEveryBlockLayout) {
  _mpeg2_init_clip();
  std::mt19937 rng(12);
  LayerInput *layer = new LayerInput();
  for (const WriteCase &c : kCases) {
    const int block_count = c.chroma_format == CHROMA420 ? 6 : c.chroma_format == CHROMA422 ? 8 : 12;
    const int cw = c.chroma_format == CHROMA444 ? kW : kW / 2;
    const int ch = c.chroma_format == CHROMA420 ? kH / 2 : kH;
    const int mb_rows = c.picture_structure == FRAME_PICTURE ? kH / 16 : kH / 32;
    for (int trial = 0; trial < 40; trial++) {
      // Random samples, with runs at the ends of the range so that both
      // saturation sides are reached.
      Planes ref;
      for (int cc = 0; cc < 3; cc++) {
        ref.pl[cc].resize((size_t)(cc ? cw * ch : kW * kH));
        for (unsigned char &v : ref.pl[cc])
          v = trial % 3 == 0 ? (rng() & 1 ? 255 : 0) : (unsigned char)rng();
      }
      for (int bn = 0; bn < block_count; bn++)
        for (int i = 0; i < 64; i++) {
          const int r = (int)(rng() % 512) - 256;
          layer->block[bn][i] = (int16_t)(trial % 4 == 1 ? (r < 0 ? -256 : 255) : r);
        }
      Planes fast = ref;
      const int mb_x = 16 * (int)(rng() % (kW / 16));
      const int mb_y = 16 * (int)(rng() % mb_rows);
      write_macroblock(c, 1, mb_x, mb_y, ref, layer, block_count);
      write_macroblock(c, 0, mb_x, mb_y, fast, layer, block_count);
      for (int cc = 0; cc < 3; cc++)
        ASSERT_EQ(ref.pl[cc], fast.pl[cc]) << c.name << ", trial " << trial << ", plane " << cc;
    }
  }
  delete layer;
}

}  // namespace
