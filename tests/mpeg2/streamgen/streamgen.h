// A small MPEG-2 video test-stream writer: field and frame pictures, P and B
// fields of both parities, field, 16x8 and dual-prime prediction, skipped
// macroblocks, concealment vectors and every chroma format. Blocks carry a
// DC coefficient only (intra) or one +-1 coefficient (predicted), so the
// intra samples are known exactly. It has its own bit writer and code tables
// and shares nothing with the decoder.
#ifndef TESTS_MPEG2_STREAMGEN_H
#define TESTS_MPEG2_STREAMGEN_H

#include <cstdint>
#include <string>
#include <vector>

namespace streamgen {

// What a macroblock is made of.
enum Kind {
  K_INTRA,       // intra, frame DCT
  K_INTRA_FDCT,  // intra, field DCT (interlaced frame pictures only)
  K_SKIP,        // skipped (never the first or last of a row)
  K_NOMC,        // P picture: no motion compensation, coded
  K_FRAME,       // frame prediction (frame pictures)
  K_FIELD,       // field prediction (frame and field pictures)
  K_16X8,        // 16x8 prediction (field pictures)
  K_DMV,         // dual prime (P pictures)
  K_COMPAT,      // spatially scalable I picture: not coded, lower layer only
};

enum Dir { D_FWD = 1, D_BWD = 2, D_BI = 3 };

struct Mode {
  Kind kind;
  int dir;    // Dir, for predicted kinds
  int coded;  // predicted kinds: add a small residual to some luminance blocks
};

struct PicturePlan {
  int type;       // 1 I, 2 P, 3 B
  int structure;  // 1 top field, 2 bottom field, 3 frame
  int top_field_first;
  int frame_pred_frame_dct;
  int concealment;          // concealment_motion_vectors
  int same_frame_only;      // second P field of a frame with no reference before it:
                            // predict from the first field only
  std::vector<Mode> modes;  // cycled over the picture's macroblocks
};

struct SequencePlan {
  int width, height;
  int chroma_format;  // 1 4:2:0, 2 4:2:2, 3 4:4:4
  int progressive_sequence;
  unsigned seed;
  int wild_vectors = 0;  // vectors may reach outside the reference (a damaged stream)
  // Spatial scalability of I pictures over a lower layer of the picture's own
  // size (no resampling): 0 none; 1 sequence scalable extension and picture
  // spatial scalable extensions, every macroblock "not coded, compatible";
  // 2 the same without the sequence scalable extension (a damaged stream).
  int spatial = 0;
  std::vector<PicturePlan> pictures;  // in coding order; fields come in pairs
};

// One output frame in display order: the planes the writer intends, as far
// as it knows them (samples of intra macroblocks), cropped to the picture
// size, Y then Cb then Cr, with a mask of the known samples.
struct Frame {
  std::vector<uint8_t> yuv;
  std::vector<uint8_t> known;
};

struct Stream {
  std::vector<uint8_t> bytes;
  std::vector<Frame> frames;  // display order
  int counts[9] = {};         // macroblocks written of each Kind
};

Stream write_sequence(const SequencePlan &plan);

// The named sequences that ffmpeg and our decoder must decode alike (see
// streamgen.cpp). named_sequence also knows "outside": field and frame
// pictures whose vectors may reach outside the references; "spatial": two
// spatially scalable I pictures of 64x48 made of the lower layer alone; and
// "spatial_no_extension": the same without the sequence scalable extension.
std::vector<std::string> sequence_names();
SequencePlan named_sequence(const std::string &name);

}  // namespace streamgen

#endif
