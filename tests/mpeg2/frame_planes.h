// Test helper: one output frame's Y, Cb and Cr planes joined into one byte
// vector, for comparing decodes plane for plane.
#pragma once

#include <cstddef>
#include <vector>

#include "decoder.h"

inline std::vector<unsigned char> joined_planes(const FramePlanes *frame, const DecoderState *st) {
  const size_t luma = (size_t)st->coded_width * st->coded_height;
  const size_t chroma = (size_t)st->chroma_width * st->chroma_height;
  std::vector<unsigned char> all((*frame)[0], (*frame)[0] + luma);
  all.insert(all.end(), (*frame)[1], (*frame)[1] + chroma);
  all.insert(all.end(), (*frame)[2], (*frame)[2] + chroma);
  return all;
}
