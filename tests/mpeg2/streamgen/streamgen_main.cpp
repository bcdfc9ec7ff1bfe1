// Writes one of the test-stream writer's named sequences to a file:
// mpeg2_streamgen NAME OUTPUT, or mpeg2_streamgen --list.
#include <cstdio>
#include <cstring>

#include "streamgen.h"

// Looks up a plan by name, builds the whole stream in memory and only then opens the output; exits
// with 2 for bad arguments or an unknown name, 1 when writing fails.
int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const std::string &n : streamgen::sequence_names())
      std::printf("%s\n", n.c_str());
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: mpeg2_streamgen NAME OUTPUT | --list\n");
    return 2;
  }
  streamgen::SequencePlan plan = streamgen::named_sequence(argv[1]);
  // A plan without pictures marks an unknown name; stopping here leaves an existing output file
  // untruncated.
  if (plan.pictures.empty()) {
    std::fprintf(stderr, "mpeg2_streamgen: unknown sequence %s\n", argv[1]);
    return 2;
  }
  streamgen::Stream s = streamgen::write_sequence(plan);
  std::FILE *f = std::fopen(argv[2], "wb");
  // A null f skips fwrite; a short write also lands here, with f still open.
  if (f == nullptr || std::fwrite(s.bytes.data(), 1, s.bytes.size(), f) != s.bytes.size()) {
    std::fprintf(stderr, "mpeg2_streamgen: cannot write %s\n", argv[2]);
    if (f)
      std::fclose(f);
    return 1;
  }
  std::fclose(f);
  std::printf("%s: %zu bytes, %zu frames\n", argv[2], s.bytes.size(), s.frames.size());
  return 0;
}
