// Tests of bench/session_figures.sh on record files made here: the players'
// CPU share is their records' CPU time (MCPU x period) over a span of the
// session's time line, not a sum of per-player means.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string run_figures(const std::string &dir) {
    std::string cmd = "bash " QOS_SOURCE_DIR "/bench/session_figures.sh --records " + dir + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) {
        EXPECT_EQ(pclose(p), 0) << out;
    }
    return out;
}

TEST(SessionFigures, SharesAreCpuTimeOverTheSpanAllRunAndTheWholeSession) {
    char tmpl[] = "/tmp/qos_figures_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // Player 1: 80 ms (20 + 20 + 40) at half the processor, its second
    // period missed; player 2: 40 ms at 0.4. While both run (40 ms): 0.02 +
    // 0.016 s of CPU; over the whole 80 ms: 0.04 + 0.016 s. The plain means
    // add up to 0.90 whatever the spans.
    FILE *f = fopen((dir + "/odata-p0").c_str(), "w");
    fputs("L:1, CPU:0.51, B:10.00, MCPU:0.50, P: 20000\nL:1, CPU:0.51, B:0.00, MCPU:0.50, P: 20000\n"
          "L:2, CPU:0.34, B:9.00, MCPU:0.50, P: 40000\n", f);
    fclose(f);
    f = fopen((dir + "/odata-p1").c_str(), "w");
    fputs("L:1, CPU:0.51, B:6.00, MCPU:0.40, P: 20000\nL:1, CPU:0.51, B:6.00, MCPU:0.40, P: 20000\n", f);
    fclose(f);
    std::string out = run_figures(dir);
    EXPECT_NE(out.find("app 1: missed 1 of the first 10 records, 0 + 1 in the halves of its records, "
                       "benefit 6.33, CPU share 0.500 over its run (0.08 s)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("app 2: missed 0 of the first 10 records, 0 + 0 in the halves of its records, "
                       "benefit 6.00, CPU share 0.400 over its run (0.04 s)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("players together: CPU share 0.900 while all run (0.04 s), 0.700 over the whole "
                       "session (0.08 s)"),
              std::string::npos)
        << out;
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
