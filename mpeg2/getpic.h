// Picture decoding: the per-picture driver with its reference rotation and
// display-order output, and the macroblock loop that fills a picture.
#ifndef MPEG2_GETPIC_H
#define MPEG2_GETPIC_H

#include "decoder.h"

// Opens a stream by name (fd negative) or on an open, seekable descriptor.
int _mpeg2_internal_open(const char *path, int fd, MPEGImageInfo *info);
// Derives the geometry and allocates the buffers still missing (at open and
// rewind); 0 when the stream cannot be decoded.
int initdecoder(DecoderState *state);

// Decodes the picture whose header has just been read into new_frame and,
// when framenum is not 0, outputs the frame completed in display order.
void getpicture(int framenum, DecoderState *state);
// At the end of the sequence: drops a first field left without its second
// (damage) and outputs the last reference frame; 0 when no reference
// picture was decoded, so that there is nothing to output.
int putlast(int framenum, DecoderState *state);
// Counts the current picture as damaged when anything marked it so.
void note_damage(DecoderState *state);
// A picture of a reserved picture_coding_type, or an MPEG-2 picture without
// a picture coding extension when none came before it, tells nothing of how
// to decode it: its slices are passed over and it counts as damaged (returns
// 1); the frames around it stay as they are. Returns 0 for any other picture.
int skip_undecodable_picture(DecoderState *state);

// Passes over the slices of the picture whose header has just been read and
// counts the picture as damaged; nothing is decoded or output. Unless it is a
// B picture, the B pictures after it are not shown until two reference
// frames are decoded again.
void pass_over_picture(DecoderState *state);
// Decodes all slices and macroblocks of the current picture.
void getMBs(int framenum, DecoderState *state);
// Reads macroblock_type and the mode fields that follow it; stores nothing
// when the macroblock_type code or the motion_type is invalid (fault set).
void macroblock_modes(int *macroblock_type, int *weight_type, int *spatial_temporal_weight_class,
                      int *motion_type, int *motion_vector_count, int *mv_format, int *dmv,
                      int *field_vector_in_frame, int *dct_type, DecoderState *state);
// Zeroes block[block_number] of the current layer.
void clearblock(int block_number, DecoderState *state);
// Adds the enhancement layer's block to the base layer's (16-bit arithmetic).
void sumblock(int block_number, DecoderState *state);
// Writes the transformed block into new_frame: added to the prediction when
// add is non-zero, else as intra samples (offset by 128).
void addblock(int block_number, int mb_x, int mb_y, int dct_type, int add, DecoderState *state);

#endif
