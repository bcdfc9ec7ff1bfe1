// Fuzz target over whole streams: the input is written to an in-memory file
// and played like a player plays it: OpenMPEG, GetMPEGFrame to the end (or a
// bound), RewindMPEG, a few frames more, CloseMPEG. Every picture size the
// decoder accepts is reached: it refuses larger ones itself at open.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "mpeg2.h"

// Frames decoded per input: up to 64, fewer for large pictures, so that an
// input declaring the largest picture the decoder accepts stays quick.
constexpr long kSampleBudget = 16L * 1024 * 1024;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int memfd = -1;
  static char path[64];
  if (memfd < 0) {
    memfd = memfd_create("mpeg2-stream-fuzz", 0);
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", memfd);
  }
  if (ftruncate(memfd, 0) != 0)
    return 0;
  size_t off = 0;
  while (off < size) {
    const ssize_t w = pwrite(memfd, data + off, size - off, (off_t)off);
    if (w <= 0)
      return 0;
    off += (size_t)w;
  }

  MPEGImageInfo info;
  if (!OpenMPEG(path, &info)) {
    unsigned char *pixels = nullptr;
    GetMPEGFrame(&info, &pixels);
    RewindMPEG(&info);
    CloseMPEG(&info);
    return 0;
  }
  unsigned char *pixels = nullptr;
  int frames = 0;
  const long samples = (long)info.Width * info.Height;
  while (frames < 64 && (frames < 2 || frames * samples < kSampleBudget) &&
         GetMPEGFrame(&info, &pixels) > 0) {
    // Touch the frame handed out, so that a wrong size shows up.
    volatile unsigned char sink = pixels[info.Size - 1];
    (void)sink;
    frames++;
  }
  if (RewindMPEG(&info))
    for (int k = 0; k < 3 && GetMPEGFrame(&info, &pixels) > 0; k++) {
    }
  CloseMPEG(&info);
  return 0;
}
