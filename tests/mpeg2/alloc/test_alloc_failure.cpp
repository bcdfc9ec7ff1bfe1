// Every allocation that an open makes is made to fail in turn: the open must
// fail cleanly (no state, no open descriptor, nothing leaked, which the leak
// checker of the sanitizer build verifies) and the other entry points must
// then be harmless.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <string>

#include "decoder.h"
#include "mpeg2.h"

extern "C" void *__real_calloc(size_t n, size_t size);

namespace {

bool armed = false;
int calls = 0, fail_at = -1;

int open_descriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr)
      n++;
    closedir(d);
  }
  return n;
}

}  // namespace

extern "C" void *__wrap_calloc(size_t n, size_t size) {
  if (armed && calls++ == fail_at)
    return nullptr;
  return __real_calloc(n, size);
}

namespace {

// Counts the allocations of a successful open of the stream.
int allocations_of_open(const std::string &path) {
  MPEGImageInfo info;
  armed = true;
  calls = 0;
  fail_at = -1;
  const int ok = OpenMPEG(path.c_str(), &info);
  armed = false;
  EXPECT_EQ(ok, 1);
  CloseMPEG(&info);
  return calls;
}

class AllocationFailure : public testing::TestWithParam<const char *> {};

TEST_P(AllocationFailure, EveryFailedAllocationFailsTheOpenCleanly) {
  const std::string path =
      std::string(QOS_SOURCE_DIR) + "/tests/mpeg2/conformance/streams/" + GetParam();
  const int total = allocations_of_open(path);
  ASSERT_GE(total, 8) << "state, two layers, three frame stores, output images";
  const int fds = open_descriptors();
  for (int k = 0; k < total; k++) {
    MPEGImageInfo info;
    testing::internal::CaptureStderr();
    armed = true;
    calls = 0;
    fail_at = k;
    const int ok = OpenMPEG(path.c_str(), &info);
    armed = false;
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, 0) << "allocation " << k;
    EXPECT_EQ(info.Decoder, nullptr) << "allocation " << k;
    EXPECT_EQ(open_descriptors(), fds) << "allocation " << k;
    unsigned char *pixels = nullptr;
    EXPECT_EQ(GetMPEGFrame(&info, &pixels), 0);
    EXPECT_EQ(RewindMPEG(&info), 0);
    CloseMPEG(&info);
    if (k >= 3 && k < 6) {
      EXPECT_EQ(messages, "Frame Memory allocation failed\n") << "allocation " << k;
    }
  }
  // Once allocations succeed again the stream opens as before.
  EXPECT_EQ(allocations_of_open(path), total);
}

// A player rewinds at every end of the stream: that must allocate nothing.
TEST_P(AllocationFailure, RewindsAllocateNothing) {
  const std::string path =
      std::string(QOS_SOURCE_DIR) + "/tests/mpeg2/conformance/streams/" + GetParam();
  MPEGImageInfo info;
  testing::internal::CaptureStderr();
  ASSERT_EQ(OpenMPEG(path.c_str(), &info), 1);
  armed = true;
  calls = 0;
  fail_at = -1;
  unsigned char *pixels;
  for (int pass = 0; pass < 20; pass++) {
    while (GetMPEGFrame(&info, &pixels) > 0) {
    }
    ASSERT_EQ(RewindMPEG(&info), 1);
  }
  armed = false;
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 0);
  CloseMPEG(&info);
}

INSTANTIATE_TEST_SUITE_P(Streams, AllocationFailure,
                         testing::Values("progressive420.m2v", "interlaced.m2v"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           std::string n = info.param;
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
