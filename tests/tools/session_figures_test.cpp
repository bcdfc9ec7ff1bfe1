// Tests of bench/session_figures.sh on record files made here: the players'
// CPU share is their records' CPU time (MCPU x period) over a span of the
// session's time line, not a sum of per-player means; the records are read
// as run_scorer reads them; and its command line.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Runs the script with `args`; its output (both streams) and exit status.
struct ScriptRun {
    std::string out;
    int status;
};

ScriptRun run_script(const std::string &args) {
    std::string cmd = "bash " QOS_SOURCE_DIR "/bench/session_figures.sh " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ScriptRun run{"", -1};
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) run.out += buf;
    if (p != nullptr) {
        int st = pclose(p);
        run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return run;
}

std::string run_figures(const std::string &dir) {
    ScriptRun run = run_script("--records " + dir);
    EXPECT_EQ(run.status, 0) << run.out;
    return run.out;
}

std::string new_folder() {
    char tmpl[] = "/tmp/qos_figures_test.XXXXXX";
    return mkdtemp(tmpl) != nullptr ? tmpl : "";
}

void write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
}

TEST(SessionFigures, SharesAreCpuTimeOverTheSpanAllRunAndTheWholeSession) {
    const std::string dir = new_folder();
    ASSERT_FALSE(dir.empty());
    // Player 1: 80 ms (20 + 20 + 40) at half the processor, its second
    // period missed; player 2: 40 ms at 0.4. While both run (40 ms): 0.02 +
    // 0.016 s of CPU; over the whole 80 ms: 0.04 + 0.016 s. The plain means
    // add up to 0.90 whatever the spans.
    write_file(dir + "/odata-p0",
               "L:1, CPU:0.51, B:10.00, MCPU:0.50, P: 20000\nL:1, CPU:0.51, B:0.00, MCPU:0.50, P: 20000\n"
               "L:2, CPU:0.34, B:9.00, MCPU:0.50, P: 40000\n");
    write_file(dir + "/odata-p1",
               "L:1, CPU:0.51, B:6.00, MCPU:0.40, P: 20000\nL:1, CPU:0.51, B:6.00, MCPU:0.40, P: 20000\n");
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

// The records are read by run_scorer's rules: a cut last line that it leaves
// out is left out of every figure, the mean benefit is its B, and a file it
// refuses gives no figures (its message, status 1).
TEST(SessionFigures, RecordsAreReadAsRunScorerReadsThem) {
    const std::string met = "L:1, CPU:0.51, B:10.00, MCPU:0.50, P: 16666\n";
    const std::string missed = "L:1, CPU:0.51, B:0.00, MCPU:0.50, P: 16666\n";
    struct Case {
        const char *name;
        std::string records;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {"a cut last line", met + missed + met + "L:1, CPU:0.51, B:10", 0,
         "app 1: missed 1 of the first 10 records, 0 + 1 in the halves of its records, benefit 6.67, "
         "CPU share 0.500 over its run (0.05 s)"},
        {"white space after the last record", met + missed + "\n \n", 0,
         "app 1: missed 1 of the first 10 records, 0 + 1 in the halves of its records, benefit 5.00"},
        {"a figure that is no number", met + "L:1, CPU:0.51, B:nan, MCPU:0.50, P: 16666\n" + met, 1,
         "run_scorer refuses"},
        {"a line that is no record", met + "garbage\n" + met, 1, "line 2: expected a run record"},
        {"no record", "", 1, "no run records"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = new_folder();
        ASSERT_FALSE(dir.empty());
        write_file(dir + "/odata-p0", c.records);
        ScriptRun run = run_script("--records " + dir);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("benefit nan"), std::string::npos) << run.out;
        std::system(("rm -rf " + dir).c_str());
    }
}

// A count of runs must be 1 or more; options without a count go to the
// sessions, three of them (here each refused by the manager, so no session
// runs and every run is left out).
TEST(SessionFigures, TheCommandLine) {
    ScriptRun zero = run_script("0");
    EXPECT_EQ(zero.status, 2) << zero.out;
    EXPECT_NE(zero.out.find("the count of runs must be 1 or more"), std::string::npos) << zero.out;

    ScriptRun options = run_script("-a 1 -l -1 -i /nonexistent/list");
    EXPECT_EQ(options.status, 1) << options.out;
    for (int r = 1; r <= 3; r++) {
        EXPECT_NE(options.out.find("run " + std::to_string(r) + ": session.sh ended with status 255; left out"),
                  std::string::npos)
            << options.out;
    }
    EXPECT_EQ(options.out.find("run 4"), std::string::npos) << options.out;
    EXPECT_NE(options.out.find("no run gave figures"), std::string::npos) << options.out;
}

}  // namespace
