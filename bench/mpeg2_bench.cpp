// mpeg2_bench: decoding speed of the decoder against ffmpeg.
//
//   mpeg2_bench [stream]
//
// Without a stream it makes a 720x480 MPEG-2 stream of 300 frames with the
// ffmpeg command-line tool (kept in /tmp for later runs). It then decodes the
// stream to RGB frames with the fast paths and with the straightforward code,
// checks that both give the same planes and RGB frames bit for bit, and times
// ffmpeg decoding the same stream to rgb24 on one thread. Each timing is the
// best of three runs; it prints frames per second and the time ratio.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "decoder.h"
#include "mpeg2.h"
#include "store.h"

namespace {

const char *const kDefaultStream = "/tmp/mpeg2_bench_720x480.m2v";

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// FNV-1a over everything the decoder hands out.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void add(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++)
      h = (h ^ p[i]) * 1099511628211ull;
  }
};

void digest_planes(const FramePlanes *frame, DecoderState *st, void *user) {
  Digest *d = (Digest *)user;
  d->add((*frame)[0], (size_t)st->coded_width * st->coded_height);
  d->add((*frame)[1], (size_t)st->chroma_width * st->chroma_height);
  d->add((*frame)[2], (size_t)st->chroma_width * st->chroma_height);
}

// Decodes the whole stream; returns the number of frames, -1 on failure.
int decode(const char *path, bool reference, Digest *digest, double *seconds) {
  _mpeg2_reference_path = reference;
  if (digest != nullptr)
    _mpeg2_set_output_hook(digest_planes, digest);
  const double t0 = now();
  MPEGImageInfo info;
  int frames = -1;
  if (OpenMPEG(path, &info)) {
    unsigned char *pixels;
    frames = 0;
    while (GetMPEGFrame(&info, &pixels) > 0) {
      frames++;
      if (digest != nullptr)
        digest->add(pixels, (size_t)info.Size);
    }
    CloseMPEG(&info);
  }
  *seconds = now() - t0;
  _mpeg2_set_output_hook(nullptr, nullptr);
  _mpeg2_reference_path = 0;
  return frames;
}

double best_decode(const char *path, bool reference, int *frames) {
  double best = 1e30;
  for (int run = 0; run < 3; run++) {
    double s;
    *frames = decode(path, reference, nullptr, &s);
    if (s < best)
      best = s;
  }
  return best;
}

double best_ffmpeg(const std::string &path) {
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -threads 1 -i '" + path +
                          "' -filter_threads 1 -f rawvideo -pix_fmt rgb24 -y /dev/null";
  double best = 1e30;
  for (int run = 0; run < 3; run++) {
    const double t0 = now();
    if (std::system(cmd.c_str()) != 0)
      return -1;
    const double s = now() - t0;
    if (s < best)
      best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  std::string path = argc > 1 ? argv[1] : kDefaultStream;
  struct stat sb;
  if (argc <= 1 && stat(path.c_str(), &sb) != 0) {
    std::printf("making %s with ffmpeg\n", path.c_str());
    const std::string make =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=720x480:rate=30 "
        "-frames:v 300 -c:v mpeg2video -b:v 6M -maxrate 9M -bufsize 1835k -g 15 -bf 2 "
        "-f mpeg2video '" + path + "'";
    if (std::system(make.c_str()) != 0) {
      std::fprintf(stderr, "mpeg2_bench: could not make the stream (is ffmpeg installed?)\n");
      return 1;
    }
  }

  // Bit-exactness of the fast paths against the straightforward code.
  Digest fast, slow;
  double s;
  std::fprintf(stderr, "checking the fast paths...\n");
  const int n_fast = decode(path.c_str(), false, &fast, &s);
  const int n_slow = decode(path.c_str(), true, &slow, &s);
  if (n_fast <= 0) {
    std::fprintf(stderr, "mpeg2_bench: cannot decode %s\n", path.c_str());
    return 1;
  }
  const bool exact = n_fast == n_slow && fast.h == slow.h;

  int frames;
  const double t_fast = best_decode(path.c_str(), false, &frames);
  const double t_slow = best_decode(path.c_str(), true, &frames);
  const double t_ff = best_ffmpeg(path);

  std::printf("stream: %s, %d frames\n", path.c_str(), frames);
  std::printf("decoder (fast paths):         %8.1f frames/s  (%.3f s)\n", frames / t_fast, t_fast);
  std::printf("decoder (straightforward):    %8.1f frames/s  (%.3f s)\n", frames / t_slow, t_slow);
  if (t_ff > 0) {
    std::printf("ffmpeg -threads 1 to rgb24:   %8.1f frames/s  (%.3f s)\n", frames / t_ff, t_ff);
    std::printf("time ratio decoder / ffmpeg:  %8.2f\n", t_fast / t_ff);
  } else {
    std::printf("ffmpeg: not run (not installed?)\n");
  }
  std::printf("fast paths bit-exact to the straightforward code: %s\n", exact ? "yes" : "NO");
  return exact ? 0 : 1;
}
