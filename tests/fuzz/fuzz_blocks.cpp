// Fuzz target of the macroblock-level codes and the block layer: the first
// four bytes choose the picture and sequence parameters, the rest is read as
// macroblock data (address increment, type, quantiser, motion vectors, pattern, then
// the coefficient blocks, each saturated and inverse transformed).
#include <cstring>

#include "fuzz_input.h"
#include "getblk.h"
#include "gethdr.h"
#include "getvlc.h"
#include "idct.h"
#include "motion.h"

// Builds picture state directly from four bytes, with no header parsing, then decodes up to 256
// macroblocks from the bits that follow; shorter inputs are ignored. The parameters go in first
// because every reader works on st and its layer. The macroblock type decides whether vectors, a
// pattern and blocks are read, and st->fault, tested between steps, ends the run early. Decoded
// blocks are not compared with anything.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4)
    return 0;
  uint8_t p0 = data[0], p1 = data[1], p2 = data[2], p3 = data[3];
  FuzzInput in(data + 4, size - 4);
  DecoderState *st = in.state;
  LayerInput *ld = st->layer;

  ld->mpeg2 = p0 & 1;
  st->intra_vlc_format = (p0 >> 1) & 1;
  ld->alternate_scan = (p0 >> 2) & 1;
  ld->q_scale_type = (p0 >> 3) & 1;
  st->intra_dc_precision = (p0 >> 4) & 3;
  // The top two bits 0, 1, 2, 3 give formats 1, 2, 3, 1, so no value falls outside the range;
  // MPEG-1 has 4:2:0 only.
  st->chroma_format = ld->mpeg2 ? 1 + ((p0 >> 6) % 3) : CHROMA420;
  st->block_count = st->chroma_format == CHROMA420 ? 6 : (st->chroma_format == CHROMA422 ? 8 : 12);
  st->pict_type = 1 + (p1 & 3);
  st->picture_structure = 1 + ((p1 >> 2) % 3);
  st->frame_pred_frame_dct = (p1 >> 4) & 1;
  st->concealment_motion_vectors = (p1 >> 5) & 1;
  ld->spatial_picture = (p1 >> 6) & 1;
  ld->scalable_mode = (p1 >> 7) ? SC_SNR : SC_NONE;
  ld->quantiser_scale = quantiser_scale_for_code(p2 & 31, st);
  st->spatial_temporal_weight_code_table_index = (p2 >> 5) & 3;
  // Two bits per entry, lowest first: p3 = 0xE4 gives 0, 1 for s = 0 and 2, 3 for s = 1. The same
  // byte also feeds the r_size values.
  for (int s = 0; s < 2; s++)
    for (int t = 0; t < 2; t++)
      st->f_code[s][t] = (p3 >> (2 * (2 * s + t))) & 3;
  st->forw_r_size = (p3 & 7) - 1;  // forward_f_code 0 gives -1
  st->back_r_size = ((p3 >> 3) & 7) - 1;
  st->full_forw = (p3 >> 6) & 1;
  st->full_back = p3 >> 7;
  for (int i = 0; i < 64; i++) {
    ld->intra_quantiser_matrix[i] = ld->chroma_intra_quantiser_matrix[i] =
        _mpeg2_default_intra_quantizer_matrix[i];
    ld->non_intra_quantiser_matrix[i] = ld->chroma_non_intra_quantiser_matrix[i] = 16;
  }
  init_idct();

  int dc_dct_pred[3] = {0, 0, 0};
  // Declared outside the loop, so vector predictors carry over from one macroblock to the next.
  int PMV[2][2][2] = {}, dmvector[2] = {}, motion_vertical_field_select[2][2] = {}, DMV[2][2] = {};
  for (int mb = 0; mb < 256 && !st->fault; mb++) {
    getMBA(st);
    if (st->fault)
      break;
    int type = getMBtype(st);
    if (st->fault)
      break;
    if (type & MB_QUANT)
      ld->quantiser_scale = quantiser_scale_for_code(getbits(5, st), st);
    for (int dir = 0; dir < 2; dir++) {
      if (!(type & (dir ? MB_BACKWARD : MB_FORWARD)))
        continue;
      if (ld->mpeg2) {
        // f_code minus 1 as the header stores it: -1 (f_code 0) to 14 (f_code 15).
        int h_r_size = (p3 & 15) - 1, v_r_size = (p3 >> 4) - 1;
        int dmv = (p1 >> 4) & 1;
        motion_vectors(PMV, dmvector, motion_vertical_field_select, dir, 1 + ((p1 >> 5) & 1),
                       (p1 >> 6) & 1, h_r_size, v_r_size, dmv, (p1 >> 7) & 1, st);
        if (dmv && !st->fault)
          calc_DMV(DMV, dmvector, PMV[0][dir][0], PMV[0][dir][1] >> 1, st);
      } else {
        int r = dir ? st->back_r_size : st->forw_r_size;
        motion_vector(PMV[0][dir], dmvector, r, r, 0, 0, dir ? st->full_back : st->full_forw, st);
      }
    }
    if (st->fault)
      break;
    int cbp = (type & MB_INTRA) ? (1 << st->block_count) - 1 : 0;
    if (!(type & MB_INTRA) && (type & MB_PATTERN)) {
      cbp = getCBP(st);
      // The extra chroma bits go below the pattern's six, so block b is always bit block_count - 1
      // - b: with 8 blocks, block 0 tests bit 7 and block 7 bit 0.
      if (st->chroma_format == CHROMA422)
        cbp = (cbp << 2) | getbits(2, st);
      else if (st->chroma_format == CHROMA444)
        cbp = (cbp << 6) | getbits(6, st);
    }
    // DC prediction runs only across consecutive intra macroblocks; any other type restarts it at
    // zero.
    if (!(type & MB_INTRA))
      dc_dct_pred[0] = dc_dct_pred[1] = dc_dct_pred[2] = 0;
    for (int b = 0; b < st->block_count && !st->fault; b++) {
      // The same buffers serve every macroblock, so old samples must not mix with new
      // coefficients.
      std::memset(ld->block[b], 0, sizeof ld->block[b]);
      if (type & MB_INTRA) {
        if (ld->mpeg2)
          getmpg2intrablock(b, dc_dct_pred, st);
        else
          getintrablock(b, dc_dct_pred, st);
      } else if (cbp & (1 << (st->block_count - 1 - b))) {
        if (ld->mpeg2)
          getmpg2interblock(b, st);
        else
          getinterblock(b, st);
      } else {
        continue;
      }
      // A fault inside a block reader is tested only at the loop head, so a partly read block
      // still passes through here and the transform.
      if (ld->mpeg2)
        saturate(ld->block[b]);
      idct(ld->block[b]);
    }
    if (!ld->mpeg2 && st->pict_type == D_TYPE)
      getbits1(st);  // end_of_macroblock
  }
  return 0;
}
