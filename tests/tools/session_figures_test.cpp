// Tests of bench/session_figures.sh on record files made here: the players'
// CPU share is their records' CPU time (MCPU x period) over a span of the
// session's time line, not a sum of per-player means; the records are read
// as run_scorer reads them; and its command line. Its runs of sessions are
// tried on a stand-in for the session script: a run cut short is left out,
// and a stop ends the bench by that stop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// A tree of its own for the bench: a copy of the script, the real
// run_scorer and a stand-in for scripts/session.sh. Call N of the stand-in
// notes its arguments (one line of calls per call), puts the record files of
// runs/N/ in build/session/ and then runs runs/N/end, a piece of bash that
// ends it (a status, a signal).
class BenchTree {
public:
    BenchTree() : root_(new_folder()) {
        EXPECT_FALSE(root_.empty());
        EXPECT_EQ(std::system(("mkdir -p " + root_ + "/bench " + root_ + "/scripts " + root_ + "/build/bin " +
                               root_ + "/tmp && cp " QOS_SOURCE_DIR "/bench/session_figures.sh " + root_ +
                               "/bench/ && ln -s " QOS_BIN_DIR "/run_scorer " + root_ + "/build/bin/run_scorer")
                                  .c_str()),
                  0);
        write_file(root_ + "/scripts/session.sh",
                   "cd \"$(dirname \"$0\")/..\" || exit 1\n"
                   "printf '%s\\n' \"$*\" >>calls\n"
                   "run=runs/$(($(wc -l <calls)))\n"
                   "mkdir -p build/session && rm -f build/session/odata-p* && cp \"$run\"/odata-p* build/session/ "
                   "|| exit 1\n"
                   ". \"$run/end\"\n");
    }
    ~BenchTree() { std::system(("rm -rf " + root_).c_str()); }

    // The next session: the records of its two applications and its end.
    void add_run(const std::string &p0, const std::string &p1, const std::string &end = "exit 0") {
        const std::string dir = root_ + "/runs/" + std::to_string(++runs_);
        ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
        write_file(dir + "/odata-p0", p0);
        write_file(dir + "/odata-p1", p1);
        write_file(dir + "/end", end + "\n");
    }

    // Runs the bench with `args` (words split at spaces) in a process group
    // of its own, as a shell runs a command in the foreground, with the
    // temporary files in the tree's tmp/; its output (both streams) and its
    // wait status.
    struct Ended {
        std::string out;
        int status;
    };
    Ended run(const std::string &args) {
        std::vector<std::string> words{"bash", root_ + "/bench/session_figures.sh"};
        std::istringstream in(args);
        for (std::string w; in >> w;) words.push_back(w);
        const std::string out = root_ + "/out", tmp = root_ + "/tmp";
        pid_t pid = fork();
        if (pid == 0) {
            setsid();
            // The stops as a shell leaves them for its commands, whatever
            // this test was started with.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int s : {SIGHUP, SIGINT, SIGTERM}) signal(s, SIG_DFL);
            FILE *f = fopen(out.c_str(), "w");
            if (f == nullptr) _exit(127);
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
            setenv("TMPDIR", tmp.c_str(), 1);
            std::vector<char *> argv;
            for (std::string &w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            execvp("bash", argv.data());
            _exit(127);
        }
        Ended ended{"", -1};
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << strerror(errno);
            return ended;
        }
        // A bound for a bench that hangs, far above what its few short runs
        // take on a busy machine. The bench is seen to end before it is
        // reaped, so that its group is still its own when what is left of it
        // is killed.
        siginfo_t info{};
        for (int i = 0; i < 2400; i++) {
            info.si_pid = 0;
            if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) break;
            usleep(50000);
        }
        if (info.si_pid != pid) ADD_FAILURE() << "the bench did not end within 2 minutes";
        kill(-pid, SIGKILL);
        waitpid(pid, &ended.status, 0);
        std::ifstream text(out);
        std::stringstream all;
        all << text.rdbuf();
        ended.out = all.str();
        return ended;
    }

    // The stand-in's calls, one line of arguments each.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(root_ + "/calls");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // What the bench left in its temporary folder.
    std::string temporary_files() const {
        std::string found;
        FILE *p = popen(("ls -A " + root_ + "/tmp").c_str(), "r");
        char buf[256];
        while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) found += buf;
        if (p != nullptr) pclose(p);
        return found;
    }

private:
    std::string root_;
    int runs_ = 0;
};

// `n` records of 20 ms at level 1, each with benefit `benefit`.
std::string records(int n, const std::string &benefit = "10.00") {
    std::string text;
    for (int k = 0; k < n; k++) text += "L:1, CPU:0.51, B:" + benefit + ", MCPU:0.50, P: 20000\n";
    return text;
}

std::string describe(int status) {
    if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// A run whose session recorded fewer periods than its run length (a stop,
// its manager killed) is left out with its own line, and the medians are
// over the other runs.
TEST(SessionFiguresRuns, ACutRunIsLeftOutOfTheMedians) {
    BenchTree tree;
    tree.add_run(records(40, "10.00"), records(40));
    tree.add_run(records(40, "2.00"), records(25, "2.00"));
    tree.add_run(records(40, "6.00"), records(40));
    BenchTree::Ended bench = tree.run("3 -a 2 40");
    EXPECT_EQ(describe(bench.status), "status 0") << bench.out;
    EXPECT_NE(bench.out.find("run 2: app 2 recorded 25 of the 40 periods; left out\n"), std::string::npos)
        << bench.out;
    EXPECT_EQ(bench.out.find("run 2 app"), std::string::npos) << bench.out;
    EXPECT_NE(bench.out.find("run 3 app 1:"), std::string::npos) << bench.out;
    // Runs 1 and 3: a benefit of 10 and 6; with run 2's 2 the median would be 6.
    EXPECT_NE(bench.out.find("medians over 2 runs:"), std::string::npos) << bench.out;
    EXPECT_NE(bench.out.find("median app 1: missed 0 of the first 10 records, 0 + 0 in the halves of its "
                             "records, benefit 8.00"),
              std::string::npos)
        << bench.out;
}

// The run length is the session's first operand, 110 when none is given,
// found past the options and their values as the manager finds it; the
// periods an application recorded are its records as run_scorer counts them.
// Each case: run 1 records the whole run length, run 2 one period less (or
// 25 of 40), which is left out.
TEST(SessionFiguresRuns, TheRunLengthAndTheRecordsCounted) {
    struct Case {
        const char *name;
        const char *args;
        int length;
        std::string cut;  // run 2's records of application 2
        const char *says;
    };
    const Case cases[] = {
        {"a value in the next word", "-a 2 -l -1 40", 40, records(39), "app 2 recorded 39 of the 40 periods"},
        {"a value in the rest of the word", "-s2 40", 40, records(39), "app 2 recorded 39 of the 40 periods"},
        {"letters without a value before one with it", "-dl 5 40", 40, records(39),
         "app 2 recorded 39 of the 40 periods"},
        {"the run length before the options", "40 -a 2", 40, records(39), "app 2 recorded 39 of the 40 periods"},
        {"no run length", "-a 1", 110, records(109), "app 2 recorded 109 of the 110 periods"},
        {"white space after the last record", "40", 40, records(39) + "\n \n",
         "app 2 recorded 39 of the 40 periods"},
        {"a cut last line", "40", 40, records(39) + "L:1, CPU:0.51, B:10", "app 2 recorded 39 of the 40 periods"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BenchTree tree;
        tree.add_run(records(c.length), records(c.length) + "\n");
        tree.add_run(records(c.length), c.cut);
        BenchTree::Ended bench = tree.run(std::string("2 ") + c.args);
        EXPECT_EQ(describe(bench.status), "status 0") << bench.out;
        EXPECT_NE(bench.out.find("run 1 app 2:"), std::string::npos) << bench.out;
        EXPECT_NE(bench.out.find(std::string("run 2: ") + c.says + "; left out\n"), std::string::npos)
            << bench.out;
        EXPECT_NE(bench.out.find("medians over 1 runs:"), std::string::npos) << bench.out;
        EXPECT_EQ(tree.calls(), std::vector<std::string>(2, c.args));
    }
}

// A stop (Ctrl-C, a closed terminal, SIGTERM) that reaches the bench, or
// ends the session it runs, ends the bench by that signal: no second
// session, no figures of the cut run, no medians, no temporary files left.
TEST(SessionFiguresRuns, AStopEndsTheBenchByIt) {
    struct Case {
        const char *name;
        const char *end;  // how the first session ends
        int signal;
    };
    const Case cases[] = {
        // As at a terminal: the group gets SIGINT, the session ends by it
        // once it has printed its summary.
        {"Ctrl-C", "trap : INT; kill -INT 0; trap - INT; kill -INT $$", SIGINT},
        {"a closed terminal", "trap : HUP; kill -HUP 0; trap - HUP; kill -HUP $$", SIGHUP},
        {"SIGTERM to the group", "trap : TERM; kill -TERM 0; trap - TERM; kill -TERM $$", SIGTERM},
        // The stop reaches only the session.
        {"SIGTERM to the session alone", "kill -TERM $$", SIGTERM},
        {"SIGINT to the session alone", "trap : INT; kill -INT $$; trap - INT; kill -INT $$", SIGINT},
        // The stop reaches only the bench: the session ran to its end.
        {"SIGTERM to the bench alone", "kill -TERM $PPID; exit 0", SIGTERM},
        {"Ctrl-C that the session outlives", "trap '' INT; kill -INT 0; exit 0", SIGINT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BenchTree tree;
        tree.add_run(records(40), records(25), c.end);
        tree.add_run(records(40), records(40));
        BenchTree::Ended bench = tree.run("2 40");
        EXPECT_EQ(describe(bench.status), std::string("killed by ") + strsignal(c.signal)) << bench.out;
        EXPECT_EQ(tree.calls().size(), 1u) << bench.out;
        EXPECT_EQ(bench.out.find("run 1 app"), std::string::npos) << bench.out;
        EXPECT_EQ(bench.out.find("run 2"), std::string::npos) << bench.out;
        EXPECT_EQ(bench.out.find("median"), std::string::npos) << bench.out;
        EXPECT_EQ(tree.temporary_files(), "");
    }
}

}  // namespace
