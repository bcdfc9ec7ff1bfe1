// mpeg_dump's command line: --help says what every option does and exits
// with 0; a wrong command line gets the usage line alone and status 2; an
// output that cannot be written is named with the system's reason, status 1.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kUsage =
    "usage: mpeg_dump [--null] [--yuv FILE] [--rgb FILE] [--frames N] input\n";

// The status stays -1 when the temporary directory cannot be made or the command does not exit
// normally, so it can never match an expected 0, 1 or 2.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The shell splits args at spaces, so one string can carry several arguments; quote anything that
// must stay together.
Outcome run(const std::string &args) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char dir[] = "/tmp/mpeg_dump_args_XXXXXX";
  Outcome r;
  if (mkdtemp(dir) == nullptr)
    return r;
  const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  const std::string cmd = std::string(QOS_BIN_DIR) + "/mpeg_dump " + args + " >" + out + " 2>" + err;
  const int rc = std::system(cmd.c_str());
  // system returns a wait status, not the exit code: on Linux an exit with 2 arrives as 512.
  if (WIFEXITED(rc))
    r.status = WEXITSTATUS(rc);
  r.out = slurp(out);
  r.err = slurp(err);
  // rmdir removes only an empty directory, so both captures go first.
  unlink(out.c_str());
  unlink(err.c_str());
  rmdir(dir);
  return r;
}

TEST(MpegDump, HelpSaysWhatEveryOptionDoes) {
  // Parsing stops at --help, so input.m2v need not exist.
  for (const char *args : {"--help", "--null --help", "--help input.m2v"}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.err, "") << args;
    // With position 0, rfind can match only at the start of the output.
    EXPECT_EQ(r.out.rfind(kUsage, 0), 0u) << args << ":\n" << r.out;
    for (const char *said : {"  --yuv FILE  write the planes of every frame",
                             "  --rgb FILE  write every RGB frame", "  --frames N  stop after N",
                             "  --null      decode only, with no conversion to RGB",
                             "  --help      print this help", "Exit status: 0",
                             "3 when the decoder found\ndamaged pictures", "2 for bad arguments"})
      EXPECT_NE(r.out.find(said), std::string::npos) << args << ": no \"" << said << "\" in\n"
                                                      << r.out;
  }
}

TEST(MpegDump, WrongCommandLinesGetTheUsageLine) {
  // A trailing --yuv has no value and is handled as an unknown option, while --frames takes -1 as
  // its value despite the dash.
  const struct {
    const char *args;
    std::string err;
  } cases[] = {
      {"", kUsage},
      {"--bogus input.m2v", kUsage},
      {"-h", kUsage},
      {"a.m2v b.m2v", kUsage},
      {"--yuv", kUsage},
      {"--frames -1 input.m2v", "mpeg_dump: bad frame count '-1'\n"},
      {"--null --rgb out.rgb input.m2v",
       "mpeg_dump: --null converts no frame, so --rgb has nothing to write\n"},
  };
  for (const auto &c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

// A write that fails (the device is full) names its file and the reason,
// with status 1, once.
TEST(MpegDump, FailedWriteNamesTheFileAndTheReason) {
  // The stream must open and decode, since frames are written only after that.
  const std::string streams = std::string(QOS_SOURCE_DIR) + "/tests/mpeg2/streams/";
  for (const char *args : {"--rgb /dev/full", "--yuv /dev/full"}) {
    const Outcome r = run(std::string(args) + " " + streams + "mpeg1_352x240.m1v");
    EXPECT_EQ(r.status, 1) << args;
    // Every frame's write may fail, but Output keeps the first error and close_output prints it
    // once, so the whole text can be compared.
    EXPECT_EQ(r.err, "mpeg_dump: cannot write /dev/full: No space left on device\n") << args;
  }
}

}  // namespace
