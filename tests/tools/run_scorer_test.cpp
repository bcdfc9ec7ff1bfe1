// Runs run_scorer on record files and checks what it prints and its exit status.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct RunResult {
    int status = -1;  // exit status, or -1 when not exited normally
    std::string out;
    std::string err;
};

std::string slurp(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

class RunScorer : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/run_scorer_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    std::string write_file(const std::string &name, const std::string &text) {
        std::string path = dir_ + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        return path;
    }

    RunResult run(std::initializer_list<std::string> args) {
        RunResult r;
        std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
        pid_t pid = fork();
        if (pid == 0) {
            freopen(out.c_str(), "w", stdout);
            freopen(err.c_str(), "w", stderr);
            std::vector<char *> argv;
            std::string prog = QOS_BIN_DIR "/run_scorer";
            argv.push_back(const_cast<char *>(prog.c_str()));
            for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    std::string dir_;
};

std::string line(int level, double cpu, double b, int period, bool tick = false) {
    char buf[128];
    snprintf(buf, sizeof buf,
             tick ? "L:%d, CPU:%2.2f, B:%2.2f, MCPU:%2.2f, P:%d\n"
                  : "L:%d, CPU:%2.2f, B:%2.2f, MCPU:%2.2f, P: %d\n",
             level, cpu, b, 0.0, period);
    return buf;
}

struct Case {
    const char *name;
    std::string text;
    const char *expect;
};

TEST_F(RunScorer, ScoresRecordFiles) {
    const Case cases[] = {
        {"example", line(1, .5, 10, 33333) + line(1, .5, 10, 33333) + line(2, .3, 4, 50000) +
                        line(1, .5, 10, 33333),
         "B:8.50, I:3.00000\n"},
        {"single", line(1, .5, 7.5, 33333), "B:7.50, I:0.00000\n"},
        // A missed period (benefit 0.00) lowers the mean and adds its drop and the rise after it.
        {"missed", line(1, .5, 10, 33333) + line(1, .5, 0, 33333) + line(1, .5, 10, 33333),
         "B:6.67, I:6.66667\n"},
        {"per_tick", line(1, .5, 10, 33333, true) + line(2, .2, 6, 40000, true),
         "B:8.00, I:2.00000\n"},
        {"no_final_newline", "L:1, CPU:0.50, B:3.00, MCPU:0.00, P: 1", "B:3.00, I:0.00000\n"},
        // A writer cut short (a crash, a kill) leaves a part of its last
        // line: the complete records before it are the run.
        {"cut_last_line", line(1, .5, 10, 1) + line(2, .3, 4, 1) + "L:1, CPU:0.5",
         "B:7.00, I:3.00000\n"},
        {"cut_in_the_level", line(1, .5, 10, 1) + "L:", "B:10.00, I:0.00000\n"},
        // White space after the last record holds nothing to score.
        {"trailing_blank_lines", line(1, .5, 10, 1) + "\n  \n", "B:10.00, I:0.00000\n"},
        {"crlf", "L:1, CPU:0.50, B:3.00, MCPU:0.00, P: 1\r\nL:1, CPU:0.50, B:5.00, MCPU:0.00, P: 1\r\n",
         "B:4.00, I:1.00000\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run({write_file(c.name, c.text)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.expect);
    }
}

// A line that is not a record, anywhere before the end of the file, makes
// the score wrong: no score line, a message naming the file and the line, and
// a non-zero status.
TEST_F(RunScorer, LineOffTheFormatBeforeTheEndIsAnError) {
    const std::string good = line(1, .5, 10, 33333), low = line(3, .2, 1, 33333);
    struct {
        const char *name;
        std::string text;
        int line;
        const char *found;
    } cases[] = {
        {"middle", good + good + "garbage\n" + low + good, 3, "garbage"},
        {"first", "L:x, CPU:0.50, B:3.00\n" + good, 1, "L:x, CPU:0.50, B:3.00"},
        {"blank_line", good + "\n" + good, 2, ""},
        {"cut_record_mid_file", good + "L:1, CPU:0.50, B:1\n" + good, 2, "L:1, CPU:0.50, B:1"},
        {"leading_blank", " " + good, 1, " L:1, CPU:0.50, B:10.00, MCPU:0.00, P: 33333"},
        {"last_line_complete", good + "not a record\n", 2, "not a record"},
        {"only_line", "not a record\n", 1, "not a record"},
        // Figures that are not finite numbers make no record either, whichever
        // field holds them and however they are written.
        {"benefit_nan", good + "L:1, CPU:0.50, B:nan, MCPU:0.00, P: 33333\n" + good, 2,
         "L:1, CPU:0.50, B:nan, MCPU:0.00, P: 33333"},
        {"benefit_inf", good + "L:1, CPU:0.50, B:inf, MCPU:0.00, P: 33333\n", 2,
         "L:1, CPU:0.50, B:inf, MCPU:0.00, P: 33333"},
        {"benefit_past_float", "L:1, CPU:0.50, B:1e39, MCPU:0.00, P: 1\n" + good, 1,
         "L:1, CPU:0.50, B:1e39, MCPU:0.00, P: 1"},
        {"cpu_minus_infinity", good + "L:1, CPU:-INFINITY, B:1.00, MCPU:0.00, P: 1\n", 2,
         "L:1, CPU:-INFINITY, B:1.00, MCPU:0.00, P: 1"},
        {"measured_nan", good + "L:1, CPU:0.50, B:1.00, MCPU:-nan, P: 1\n", 2,
         "L:1, CPU:0.50, B:1.00, MCPU:-nan, P: 1"},
        // No writer leaves these as the cut end of its last line.
        {"last_line_nan_without_newline", good + "L:1, CPU:0.50, B:nan, MCPU:0.00, P: 1", 2,
         "L:1, CPU:0.50, B:nan, MCPU:0.00, P: 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = write_file(c.name, c.text);
        RunResult r = run({path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "run_scorer: " + path + ": line " + std::to_string(c.line) +
                             ": expected a run record \"L:<level>, CPU:<cpu>, B:<benefit>, "
                             "MCPU:<cpu>, P: <period>\", found \"" + c.found + "\"\n");
    }
}

// The part of a last line a cut writer left is not scored, and said so.
TEST_F(RunScorer, CutLastLineIsNamed) {
    std::string path = write_file("cut", line(1, .5, 10, 1) + line(1, .5, 6, 1) + "L:1, CPU:0.5");
    RunResult r = run({path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "B:8.00, I:2.00000\n");
    EXPECT_EQ(r.err, "run_scorer: " + path +
                         ": line 3: not a complete record (the end of a cut write?); not scored\n");
}

TEST_F(RunScorer, WrongArgumentCountPrintsUsage) {
    RunResult r = run({});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "usage: run_scorer file\n");
    r = run({"a", "b"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "usage: run_scorer file\n");
}

TEST_F(RunScorer, MissingFileIsAnError) {
    RunResult r = run({dir_ + "/no-such-file"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no-such-file"), std::string::npos) << r.err;
}

TEST_F(RunScorer, FileWithoutRecordsIsAnError) {
    for (const char *text : {"", "\n", "L:1, CPU:0."}) {
        RunResult r = run({write_file("empty", text)});
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "") << "no NaN line";
        EXPECT_NE(r.err.find("no run records"), std::string::npos) << r.err;
    }
}

}  // namespace
