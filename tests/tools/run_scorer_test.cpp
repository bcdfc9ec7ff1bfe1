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
        // A line of another shape ends the reading there.
        {"other_shape", line(1, .5, 10, 1) + "garbage\n" + line(1, .5, 2, 1), "B:10.00, I:0.00000\n"},
        {"no_final_newline", "L:1, CPU:0.50, B:3.00, MCPU:0.00, P: 1", "B:3.00, I:0.00000\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run({write_file(c.name, c.text)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.expect);
    }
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
    for (const char *text : {"", "not a record\n"}) {
        RunResult r = run({write_file("empty", text)});
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "") << "no NaN line";
        EXPECT_NE(r.err.find("no run records"), std::string::npos) << r.err;
    }
}

}  // namespace
