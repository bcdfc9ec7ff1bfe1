// mpeg_dump: opens an MPEG-1/2 video stream like a player, calls GetMPEGFrame
// until it returns 0, and writes for every frame handed out the planes of the
// frame that left the decoder (cropped to the picture size, the layout of a
// raw yuv420p/yuv422p/yuv444p file) and/or the RGB frame as handed out.
// Without output files it still converts every frame to the RGB frame, as the
// players do; with --null it only decodes (no conversion), so that decoding
// can be timed on its own.
//
//   mpeg_dump [--null] [--yuv FILE] [--rgb FILE] [--frames N] input
//   mpeg_dump --help
//
// Prints "Width W Height H" after the open and "frame K result R" per call.
// Exit status: 0 when the stream decoded cleanly (and after --help); 3 when
// the decoder found damaged pictures (after writing every frame it handed
// out, and naming the count on standard error); 1 when the input cannot be
// opened or an output fails (this wins over 3); 2 for bad arguments.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decoder.h"
#include "mpeg2.h"
#include "store.h"

static const char kUsage[] =
    "usage: mpeg_dump [--null] [--yuv FILE] [--rgb FILE] [--frames N] input\n";

static void usage() {
  std::fputs(kUsage, stderr);
}

// What --help prints on standard output.
static void help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "\n"
      "Decodes the MPEG-1 or MPEG-2 video stream in the file input as a player\n"
      "does, asking for one frame after the other until the end of the stream.\n"
      "Prints \"Width W Height H\" after the open and \"frame K result R\" for\n"
      "every request; every frame handed out is converted to the RGB frame, as\n"
      "the players do, unless --null is given.\n"
      "\n"
      "  --yuv FILE  write the planes of every frame handed out, cropped to the\n"
      "              picture size, as a raw yuv420p, yuv422p or yuv444p file\n"
      "  --rgb FILE  write every RGB frame handed out: Width x Height pixels of\n"
      "              R, G and B bytes, bottom row first\n"
      "  --frames N  stop after N requests\n"
      "  --null      decode only, with no conversion to RGB (to time the\n"
      "              decoding on its own); not with --rgb\n"
      "  --help      print this help and exit\n"
      "\n"
      "Exit status: 0 when the stream decoded cleanly; 3 when the decoder found\n"
      "damaged pictures (every frame handed out is still written, and the\n"
      "count is named on standard error); 1 when the input cannot be opened\n"
      "or an output cannot be written; 2 for bad arguments.\n",
      stdout);
}

// Writes rows x cols samples of a plane with the given stride.
static bool write_plane(FILE *f, const unsigned char *p, int stride, int cols, int rows) {
  for (int y = 0; y < rows; y++)
    if (std::fwrite(p + (size_t)y * stride, 1, cols, f) != (size_t)cols)
      return false;
  return true;
}

// An output file and the first error met writing it (0: none yet).
struct Output {
  const char *name;
  FILE *file;
  int error;
};

// Notes a failed write or close of out: errno tells why.
static void write_failed(Output *out) {
  if (out->error == 0)
    out->error = errno != 0 ? errno : EIO;
}

// Closes out; false, with the file named and the first error's reason on
// standard error, when a write or the close failed.
static bool close_output(Output *out) {
  if (out->file == nullptr)
    return true;
  errno = 0;
  if (std::fclose(out->file) != 0)
    write_failed(out);
  out->file = nullptr;
  if (out->error == 0)
    return true;
  std::fprintf(stderr, "mpeg_dump: cannot write %s: %s\n", out->name, std::strerror(out->error));
  return false;
}

// Called by the decoder with every frame that leaves it, in display order.
static void write_frame(const FramePlanes *frame, DecoderState *state, void *user) {
  Output *out = (Output *)user;
  if (out->file == nullptr)
    return;
  const int w = state->horizontal_size, h = state->vertical_size;
  const int cw = state->chroma_format == CHROMA444 ? w : (w + 1) >> 1;
  const int ch = state->chroma_format == CHROMA420 ? (h + 1) >> 1 : h;
  errno = 0;
  if (!write_plane(out->file, (*frame)[0], state->coded_width, w, h) ||
      !write_plane(out->file, (*frame)[1], state->chroma_width, cw, ch) ||
      !write_plane(out->file, (*frame)[2], state->chroma_width, cw, ch))
    write_failed(out);
}

int main(int argc, char **argv) {
  const char *yuv_name = nullptr, *rgb_name = nullptr, *input = nullptr;
  long max_frames = -1;
  bool null_output = false;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (!std::strcmp(a, "--help")) {
      help();
      return 0;
    }
    if (!std::strcmp(a, "--null")) {
      null_output = true;
    } else if ((!std::strcmp(a, "--yuv") || !std::strcmp(a, "--rgb") || !std::strcmp(a, "--frames")) &&
        i + 1 < argc) {
      const char *v = argv[++i];
      if (!std::strcmp(a, "--yuv")) {
        yuv_name = v;
      } else if (!std::strcmp(a, "--rgb")) {
        rgb_name = v;
      } else {
        char *end;
        max_frames = std::strtol(v, &end, 10);
        if (*v == '\0' || *end != '\0' || max_frames < 0) {
          std::fprintf(stderr, "mpeg_dump: bad frame count '%s'\n", v);
          return 2;
        }
      }
    } else if (a[0] == '-' && a[1] != '\0') {
      usage();
      return 2;
    } else if (input == nullptr) {
      input = a;
    } else {
      usage();
      return 2;
    }
  }
  if (input == nullptr) {
    usage();
    return 2;
  }
  if (null_output && rgb_name != nullptr) {
    std::fprintf(stderr, "mpeg_dump: --null converts no frame, so --rgb has nothing to write\n");
    return 2;
  }

  Output yuv = {yuv_name, nullptr, 0}, rgb = {rgb_name, nullptr, 0};
  if (yuv_name != nullptr && (yuv.file = std::fopen(yuv_name, "wb")) == nullptr) {
    std::perror(yuv_name);
    return 1;
  }
  if (rgb_name != nullptr && (rgb.file = std::fopen(rgb_name, "wb")) == nullptr) {
    std::perror(rgb_name);
    return 1;
  }

  MPEGImageInfo info;
  if (!OpenMPEG(input, &info)) {
    std::fprintf(stderr, "mpeg_dump: cannot open %s as an MPEG video stream\n", input);
    return 1;
  }
  std::printf("Width %d Height %d\n", info.Width, info.Height);
  // The open decodes the first picture but outputs nothing yet, so turning
  // the conversion off here leaves every frame unconverted.
  if (null_output)
    info.Decoder->output_type = 0;
  _mpeg2_set_output_hook(write_frame, &yuv);

  int status = 0;
  for (long k = 1; max_frames < 0 || k <= max_frames; k++) {
    unsigned char *pixels = nullptr;
    const int result = GetMPEGFrame(&info, &pixels);
    std::printf("frame %ld result %d\n", k, result);
    if (result == 0)
      break;
    if (rgb.file != nullptr && pixels != nullptr) {
      errno = 0;
      if (std::fwrite(pixels, 1, (size_t)info.Size, rgb.file) != (size_t)info.Size)
        write_failed(&rgb);
    }
  }
  _mpeg2_set_output_hook(nullptr, nullptr);
  const int damaged = DamagedMPEGPictures(&info);
  CloseMPEG(&info);

  if (damaged > 0) {
    std::fprintf(stderr, "mpeg_dump: %d damaged picture%s\n", damaged, damaged == 1 ? "" : "s");
    status = 3;
  }
  const bool yuv_written = close_output(&yuv);
  if (!close_output(&rgb) || !yuv_written)
    status = 1;
  return status;
}
