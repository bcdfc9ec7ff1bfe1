// Public interface of the MPEG-1/MPEG-2 video decoder, as the players see it:
// the image descriptor, the five stream entry points and the damage count.
#ifndef MPEG2_MPEG2_H
#define MPEG2_MPEG2_H

#include <cstdint>

struct DecoderState;

// Image descriptor and stream handle, owned by the caller. Six 32-bit words
// filled by a successful open, then the decoder's private state.
struct MPEGImageInfo {
  int32_t Height;          // coded height in lines (whole macroblocks)
  int32_t Width;           // coded width in pixels (multiple of 16)
  int32_t Depth;           // bits per RGB pixel: 24
  int32_t PixelSize;       // 24
  int32_t Size;            // bytes of one RGB frame: Width * Height * 3
  int32_t BitMapPad;       // padding at the end of an RGB row: 0
  DecoderState *Decoder;   // null when no stream is open
};

// Opens the file by name and decodes the first picture. 1 on success, 0 on failure.
int OpenMPEG(const char *path, MPEGImageInfo *info);
// The same on an already open, seekable file descriptor.
int InitMPEG(int fd, MPEGImageInfo *info);
// Decodes up to the next completed frame (both fields of a field pair) and
// hands out the RGB frame (bottom row first): one new frame per call.
// Returns the number of frames handed out since the last open or rewind, 0
// at the end of the stream (leaving *pixels alone).
int GetMPEGFrame(MPEGImageInfo *info, unsigned char **pixels);
// Restarts the stream from its first byte, in the state the open left: the
// pass after it is the first pass again. 1 on success; 0 on failure, and the
// stream is then ended.
int RewindMPEG(MPEGImageInfo *info);
// Number of pictures found damaged (bitstream errors, lost slices, slices
// below the picture, reserved values, a first field without its second, a
// failed read) since the last open or rewind; 0 when no stream is open.
// Damaged pictures are still decoded as far as they go and handed out; a
// first field without its second is dropped.
int DamagedMPEGPictures(const MPEGImageInfo *info);
// Releases everything and clears info->Decoder.
void CloseMPEG(MPEGImageInfo *info);

#endif
