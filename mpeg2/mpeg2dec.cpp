// The decoder's interface: open a stream and decode its first picture, hand
// out the next frame in display order as an RGB picture, rewind, close; and
// the initialisation that derives the picture geometry and allocates the
// frame stores and output buffers (reused across rewinds).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "getbits.h"
#include "gethdr.h"
#include "getpic.h"
#include "idct.h"
#include "mpeg2.h"
#include "store.h"

// Blocks per macroblock by chroma_format - 1.
static const int blk_cnt_tab[3] = {6, 8, 12};

// Picture geometry as derived from the header fields.
struct Geometry {
  int mb_width, mb_height, coded_width, coded_height, chroma_width, chroma_height;
};

// Whether a picture size lies within the decoder's limit.
static int size_within_limit(int64_t width, int64_t height) {
  return width <= MAX_PICTURE_WIDTH && height <= MAX_PICTURE_HEIGHT;
}

// Derives the geometry from the current header fields; 0 when they describe
// no picture the decoder can hold.
static int derive_geometry(const DecoderState *state, Geometry *g) {
  if (state->chroma_format < CHROMA420 || state->chroma_format > CHROMA444)
    return 0;
  if (state->horizontal_size <= 0 || state->vertical_size <= 0 ||
      !size_within_limit(state->horizontal_size, state->vertical_size))
    return 0;
  g->mb_width = (state->horizontal_size + 15) / 16;
  if (state->base_layer->mpeg2 && !state->progressive_sequence)
    g->mb_height = 2 * ((state->vertical_size + 31) / 32);
  else
    g->mb_height = (state->vertical_size + 15) / 16;
  g->coded_width = 16 * g->mb_width;
  g->coded_height = 16 * g->mb_height;
  g->chroma_width = state->chroma_format == CHROMA444 ? g->coded_width : g->coded_width >> 1;
  g->chroma_height = state->chroma_format == CHROMA420 ? g->coded_height >> 1 : g->coded_height;
  return 1;
}

// Whether the header fields describe the picture format the buffers were
// made for: the same sizes, chroma format and progressive_sequence.
static int format_unchanged(const DecoderState *state) {
  return state->horizontal_size == state->open_horizontal_size &&
         state->vertical_size == state->open_vertical_size &&
         state->chroma_format == state->open_chroma_format &&
         state->progressive_sequence == state->open_progressive_sequence;
}

// Puts the format the buffers were made for back into the header fields that
// the output reads, so that the last frame goes out as it was decoded.
static void restore_open_format(DecoderState *state) {
  state->horizontal_size = state->open_horizontal_size;
  state->vertical_size = state->open_vertical_size;
  state->chroma_format = state->open_chroma_format;
  state->progressive_sequence = state->open_progressive_sequence;
}

// Reads headers up to the next picture that can be decoded (passing over
// pictures of a reserved type and pictures without coding values); 0 at the
// end of the sequence.
static int next_decodable_picture(DecoderState *state) {
  int picture;
  while ((picture = getheader(state)) && skip_undecodable_picture(state)) {
  }
  return picture;
}

// Reads headers up to the next picture that can be decoded; 0 at the end of
// the sequence. A sequence header that changes the picture format (another
// size, chroma format or progressive_sequence) is damage: the pictures after
// it are passed over, each counted as damaged, until a sequence header of the
// format the stream was opened with comes back. A change that no picture
// follows counts once at the end; the header fields are then put back, so
// that no frame is ever output in another format than its buffers'.
static int next_picture(DecoderState *state) {
  for (;;) {
    const int counted = state->damaged_pictures;
    const int picture = next_decodable_picture(state);
    if (!format_unchanged(state) && !state->format_changed) {
      std::fputs("sequence header changes the picture format: pictures passed over\n", stderr);
      state->format_changed = 1;
      // Counted with the first picture passed over, or at the end unless
      // pictures that could not be decoded after it counted already.
      state->picture_damaged = picture || state->damaged_pictures == counted;
    }
    if (!picture) {
      restore_open_format(state);
      return 0;
    }
    if (format_unchanged(state)) {
      state->format_changed = 0;
      return 1;
    }
    pass_over_picture(state);
  }
}

static unsigned char *alloc_planes(int size, const char *message) {
  unsigned char *p = (unsigned char *)_mpeg2_MALLOC(size);
  if (p == nullptr)
    error(message);
  return p;
}

// Allocates the lower-layer planes and lltmp of a spatially scalable stream;
// 0 when a factor or size makes them impossible or an allocation fails.
static int init_spatial(DecoderState *state) {
  const int64_t w = state->lower_layer_prediction_horizontal_size;
  const int64_t h = state->lower_layer_prediction_vertical_size;
  const int m = state->vertical_subsampling_factor_m, n = state->vertical_subsampling_factor_n;
  if (w <= 0 || h <= 0 || m <= 0 || n <= 0 || state->horizontal_subsampling_factor_m <= 0 ||
      state->horizontal_subsampling_factor_n <= 0) {
    error("invalid lower layer size or subsampling factor\n");
    return 0;
  }
  // The vertically resampled lower layer is held whole in lltmp: it may
  // reach beyond the picture by its offset, not by more than a picture.
  const int64_t tmp_samples = w * ((h * n) / m);
  if (!size_within_limit(w, h) || (h * n) / m > 2 * MAX_PICTURE_HEIGHT) {
    error("lower layer too large\n");
    return 0;
  }
  for (int cc = 0; cc < 3; cc++) {
    const int size = (int)(cc == 0 ? w * h : (w * h) / 4);
    if (state->llframe0[cc] == nullptr)
      state->llframe0[cc] = alloc_planes(size, "Lower Layer allocation failed\n");
    if (state->llframe1[cc] == nullptr)
      state->llframe1[cc] = alloc_planes(size, "Lower Layer allocation\n");
    if (state->llframe0[cc] == nullptr || state->llframe1[cc] == nullptr)
      return 0;
  }
  if (state->lltmp == nullptr) {
    state->lltmp = (int16_t *)_mpeg2_MALLOC((int)(tmp_samples * 2));
    if (state->lltmp == nullptr) {
      error("lltmp malloc failed\n");
      return 0;
    }
  }
  return 1;
}

// Derives the geometry and allocates every buffer that is still missing.
// Returns 0 when the stream cannot be decoded (reserved chroma_format, no
// picture size, a size other than the one the buffers were made for, or an
// allocation failure); the stream must then not be decoded.
int initdecoder(DecoderState *state) {
  LayerInput *base = state->base_layer;
  if (state->two_streams && state->enhancement_layer->scalable_mode != SC_SNR &&
      base->scalable_mode != SC_DP)
    error("unsupported scalability mode\n");

  _mpeg2_init_clip();

  if (!base->mpeg2) {
    state->progressive_sequence = 1;
    state->progressive_frame = 1;
    state->picture_structure = FRAME_PICTURE;
    state->frame_pred_frame_dct = 1;
    state->chroma_format = CHROMA420;
    state->matrix_coefficients = 5;
  }

  Geometry g;
  if (!derive_geometry(state, &g)) {
    if (state->chroma_format < CHROMA420 || state->chroma_format > CHROMA444)
      std::fprintf(stderr, "unsupported chroma_format %d\n", state->chroma_format);
    else if (state->horizontal_size > 0 && state->vertical_size > 0)
      std::fprintf(stderr, "picture size %dx%d exceeds the limit of %dx%d\n",
                   state->horizontal_size, state->vertical_size, MAX_PICTURE_WIDTH,
                   MAX_PICTURE_HEIGHT);
    else
      std::fprintf(stderr, "unsupported picture size %dx%d\n", state->horizontal_size,
                   state->vertical_size);
    return 0;
  }
  // A rewind reuses the buffers made at open: they must still fit.
  if (state->frame_store[0] != nullptr &&
      (g.coded_width != state->coded_width || g.coded_height != state->coded_height ||
       g.chroma_width != state->chroma_width || g.chroma_height != state->chroma_height)) {
    std::fputs("picture size changed since the stream was opened\n", stderr);
    return 0;
  }

  state->mb_width = g.mb_width;
  state->mb_height = g.mb_height;
  state->coded_width = g.coded_width;
  state->coded_height = g.coded_height;
  state->chroma_width = g.chroma_width;
  state->chroma_height = g.chroma_height;
  state->block_count = blk_cnt_tab[state->chroma_format - 1];
  state->open_horizontal_size = state->horizontal_size;
  state->open_vertical_size = state->vertical_size;
  state->open_chroma_format = state->chroma_format;
  state->open_progressive_sequence = state->progressive_sequence;
  state->format_changed = 0;

  int ok = 1;
  for (int cc = 0; cc < 3; cc++) {
    const int plane = cc == 0 ? g.coded_width * g.coded_height : g.chroma_width * g.chroma_height;
    if (state->frame_store[cc] == nullptr)
      state->frame_store[cc] = alloc_planes(3 * plane, "Frame Memory allocation failed\n");
    if (state->frame_store[cc] == nullptr) {
      ok = 0;
      continue;
    }
    state->ref_frame[cc] = state->frame_store[cc];
    state->old_ref_frame[cc] = state->frame_store[cc] + plane;
    state->aux_frame[cc] = state->frame_store[cc] + 2 * plane;
    // Predictions from a reference never decoded (a stream that starts with
    // a P picture) read zero samples, as on the first pass after the open,
    // so every pass after a rewind gives the same frames.
    std::memset(state->frame_store[cc], 0, 3 * (size_t)plane);
  }
  // Without its lower-layer buffers a spatial stream is decoded without the
  // lower-layer prediction (getpicture checks for them).
  if (base->scalable_mode == SC_SPAT)
    init_spatial(state);

  if (state->reference_idct)
    init_idctref();
  else
    init_idct();

  if (state->output_type == OUTPUT_RGB) {
    init_display(state);
    init_dither();
    if (state->dithered_image == nullptr || state->RGB_dither == nullptr ||
        (!state->progressive_sequence && state->dithered_image2 == nullptr))
      ok = 0;
  }
  return ok;
}

// Releases everything the state holds and the state itself. The base
// layer's file is closed when close_file is set.
static void release_state(DecoderState *state, int close_file) {
  if (state->base_layer != nullptr) {
    if (close_file && state->base_layer->fd >= 0)
      close(state->base_layer->fd);
    _mpeg2_FREE(state->base_layer);
  }
  if (state->enhancement_layer != nullptr) {
    if (state->enhancement_layer->fd != 0)
      close(state->enhancement_layer->fd);
    _mpeg2_FREE(state->enhancement_layer);
  }
  for (int cc = 0; cc < 3; cc++) {
    _mpeg2_FREE(state->frame_store[cc]);
    _mpeg2_FREE(state->llframe0[cc]);
    _mpeg2_FREE(state->llframe1[cc]);
  }
  _mpeg2_FREE(state->dithered_image);
  _mpeg2_FREE(state->dithered_image2);
  _mpeg2_FREE(state->RGB_dither);
  _mpeg2_FREE(state->lltmp);
  _mpeg2_FREE(state);
}

// Decodes the first picture after open or rewind (nothing is output for it).
// When it is only the first field of a frame, the second field is decoded
// too, so that the first frame is complete before the first GetMPEGFrame;
// pictures passed over (B pictures without both their references) do not
// count.
static void decode_first_picture(DecoderState *state) {
  getpicture(0, state);
  while ((state->picture_dropped || state->second_field) && next_picture(state))
    getpicture(0, state);
}

int _mpeg2_internal_open(const char *path, int fd, MPEGImageInfo *info) {
  std::memset(info, 0, sizeof *info);
  const int own_fd = fd < 0;
  if (own_fd) {
    if (path == nullptr)
      return 0;
    fd = open(path, O_RDONLY);
    if (fd < 0)
      return 0;
  } else if (lseek(fd, 0, SEEK_SET) < 0) {
    return 0;
  }

  DecoderState *state = (DecoderState *)_mpeg2_MALLOC(sizeof(DecoderState));
  if (state == nullptr) {
    if (own_fd)
      close(fd);
    return 0;
  }
  info->Decoder = state;
  state->output_type = OUTPUT_RGB;
  state->output_name_template[0] = '\0';
  state->lower_layer_name_template[0] = '\0';

  state->base_layer = (LayerInput *)_mpeg2_MALLOC(sizeof(LayerInput));
  state->enhancement_layer = (LayerInput *)_mpeg2_MALLOC(sizeof(LayerInput));
  int ok = state->base_layer != nullptr && state->enhancement_layer != nullptr;
  if (ok) {
    state->layer = state->base_layer;
    state->base_layer->fd = fd;
    initbits(state);
    ok = next_decodable_picture(state) && initdecoder(state);
  }
  if (!ok) {
    // A failed open keeps nothing: the caller's own descriptor stays open,
    // one opened here is closed.
    release_state(state, 0);
    if (own_fd)
      close(fd);
    info->Decoder = nullptr;
    return 0;
  }

  decode_first_picture(state);

  info->Height = state->coded_height;
  info->Width = state->coded_width;
  info->Depth = 24;
  info->PixelSize = 24;
  info->BitMapPad = 0;
  info->Size = info->Height * info->Width * 3;
  state->frame_number = 1;
  return 1;
}

int OpenMPEG(const char *path, MPEGImageInfo *info) {
  return _mpeg2_internal_open(path, -1, info);
}

int InitMPEG(int fd, MPEGImageInfo *info) {
  return _mpeg2_internal_open(nullptr, fd, info);
}

int GetMPEGFrame(MPEGImageInfo *info, unsigned char **pixels) {
  DecoderState *state = info->Decoder;
  if (state == nullptr || state->frame_number <= 0)
    return 0;

  for (;;) {
    if (!next_picture(state)) {
      // The end: the last reference frame is the last frame, unless no
      // picture was ever decoded into one.
      const int shown = putlast(state->frame_number, state);
      note_damage(state);  // a lone first field, a failed read after the last picture
      const int result = shown ? state->frame_number : 0;
      if (shown && pixels != nullptr)
        *pixels = state->RGB_dither;
      state->frame_number = -2;
      return result;
    }
    getpicture(state->frame_number, state);
    // A picture passed over outputs nothing, and a first field completes
    // its frame only with the second: every call hands out one new frame.
    if (!state->picture_dropped && !state->second_field)
      break;
  }
  state->frame_number++;
  if (pixels != nullptr)
    *pixels = state->RGB_dither;
  return state->frame_number - 1;
}

// Zeroes a buffer from _mpeg2_MALLOC, all of it; null is passed over.
static void clear_buffer(void *buffer) {
  if (buffer != nullptr)
    std::memset(buffer, 0, malloc_usable_size(buffer));
}

// Puts the state back to what an open leaves before it reads the stream:
// every field zero except the buffers (with the geometry they were made for,
// which the rewind's initialisation checks), the layer records with their
// files, and the options the caller may have set. Nothing of the pass before
// carries into the next, so that every pass plays as the first.
static void reset_stream_state(DecoderState *state) {
  const DecoderState kept = *state;
  std::memset(state, 0, sizeof *state);
  state->base_layer = kept.base_layer;
  state->enhancement_layer = kept.enhancement_layer;
  state->layer = kept.base_layer;
  state->dithered_image = kept.dithered_image;
  state->dithered_image2 = kept.dithered_image2;
  state->RGB_dither = kept.RGB_dither;
  for (int cc = 0; cc < 3; cc++) {
    state->frame_store[cc] = kept.frame_store[cc];
    state->llframe0[cc] = kept.llframe0[cc];
    state->llframe1[cc] = kept.llframe1[cc];
  }
  state->lltmp = kept.lltmp;
  state->coded_width = kept.coded_width;
  state->coded_height = kept.coded_height;
  state->chroma_width = kept.chroma_width;
  state->chroma_height = kept.chroma_height;
  state->quiet = kept.quiet;
  state->trace = kept.trace;
  state->verbose = kept.verbose;
  state->two_streams = kept.two_streams;
  state->reference_idct = kept.reference_idct;
  state->whole_frame_output = kept.whole_frame_output;
  state->output_type = kept.output_type;
  std::memcpy(state->lower_layer_name_template, kept.lower_layer_name_template,
              sizeof state->lower_layer_name_template);
  std::memcpy(state->output_name_template, kept.output_name_template,
              sizeof state->output_name_template);
  // The layers as allocated, on the same files.
  LayerInput *const layers[2] = {state->base_layer, state->enhancement_layer};
  for (LayerInput *ld : layers) {
    const int fd = ld->fd;
    std::memset(ld, 0, sizeof *ld);
    ld->fd = fd;
  }
  // The buffers as allocated: zero (the frame stores are cleared by the
  // initialisation). The RGB frame is black again until a frame is converted,
  // and the lower-layer fields, whose files fill every other line, hold
  // nothing of the pass before.
  void *const buffers[4] = {state->dithered_image, state->dithered_image2, state->RGB_dither,
                            state->lltmp};
  for (void *buffer : buffers)
    clear_buffer(buffer);
  for (int cc = 0; cc < 3; cc++) {
    clear_buffer(state->llframe0[cc]);
    clear_buffer(state->llframe1[cc]);
  }
}

int RewindMPEG(MPEGImageInfo *info) {
  DecoderState *state = info->Decoder;
  if (state == nullptr)
    return 0;
  lseek(state->base_layer->fd, 0, SEEK_SET);
  reset_stream_state(state);
  initbits(state);
  // A stream that cannot be played again stays ended.
  if (!next_decodable_picture(state) || !initdecoder(state)) {
    state->frame_number = -2;
    return 0;
  }
  decode_first_picture(state);
  state->frame_number = 1;
  return 1;
}

int DamagedMPEGPictures(const MPEGImageInfo *info) {
  return info->Decoder == nullptr ? 0 : info->Decoder->damaged_pictures;
}

void CloseMPEG(MPEGImageInfo *info) {
  if (info->Decoder == nullptr)
    return;
  release_state(info->Decoder, 1);
  info->Decoder = nullptr;
}
