// Frame output in display order: hands each completed frame to the observer
// (if any) and converts it into the RGB frame.
#include <cstdio>

#include "store.h"

int _mpeg2_reference_path = 0;

static int vector_width() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2"))
    return 0;
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") ? 2 : 1;
#else
  return 0;
#endif
}

int _mpeg2_wide_vectors = vector_width();

static FrameOutputHook output_hook = nullptr;
static void *output_hook_data = nullptr;

void _mpeg2_set_output_hook(FrameOutputHook hook, void *user) {
  output_hook = hook;
  output_hook_data = user;
}

void storeframe(FramePlanes *frame, int framenum, DecoderState *state) {
  if (output_hook != nullptr)
    output_hook(frame, state, output_hook_data);
  // The in-memory output converts the whole frame, both fields woven as the
  // frame store holds them, in one pass.
  store_one(state->output_name_template, frame, 0, state->coded_width, state->vertical_size,
            state);
  (void)framenum;
}

void store_one(const char *outname, FramePlanes *frame, int offset, int incr, int height,
               DecoderState *state) {
  (void)outname;
  (void)offset;
  (void)incr;
  (void)height;
  if (state->output_type == OUTPUT_RGB)
    dither(frame, state);
}

void dither(FramePlanes *frame, DecoderState *state) {
  // A failed allocation at initialisation leaves nothing to convert into.
  if (state->dithered_image == nullptr || state->RGB_dither == nullptr)
    return;
  if (_mpeg2_reference_path)
    ditherframe_ref(frame, state);
  else
    ditherframe(frame, state);
  display_image(state->dithered_image);
}
