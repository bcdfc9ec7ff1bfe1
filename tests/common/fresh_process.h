// Runs a test body in a newly started copy of the test program (GoogleTest's
// re-executing death-test style), for checks of per-process state that
// earlier tests in the same process would have changed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

inline void in_fresh_process(void (*body)()) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            fflush(nullptr);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}
