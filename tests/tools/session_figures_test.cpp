// Tests of bench/session_figures.sh on record files made here: the players'
// CPU share is their records' CPU time (MCPU x period) over a span of the
// session's time line, not a sum of per-player means; the records are read
// as run_scorer reads them; and its command line. Its runs of sessions are
// tried on a stand-in for the session script: a run cut short is left out,
// and a stop ends the bench by that stop, the session it runs stopped first.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

// The command lines of the processes of the process group that `leader`
// leads, but the leader, that still run (zombies left out), one a line.
std::string running_in_group(pid_t leader) {
    std::string found;
    DIR *proc = opendir("/proc");
    for (dirent *e; proc != nullptr && (e = readdir(proc)) != nullptr;) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0 || pid == leader) continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (name) state ppid pgrp ...: the name may hold anything.
        const size_t name_end = line.rfind(')');
        if (name_end == std::string::npos) continue;
        std::istringstream rest(line.substr(name_end + 1));
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (!(rest >> state >> ppid >> pgrp) || pgrp != leader || state == 'Z') continue;
        std::ifstream cmdline(std::string("/proc/") + e->d_name + "/cmdline");
        std::string args;
        std::getline(cmdline, args);
        for (char &c : args) c = c == '\0' ? ' ' : c;
        found += args + "\n";
    }
    if (proc != nullptr) closedir(proc);
    return found;
}

// A tree of its own for the bench: a copy of the script and of the
// scripts/child.sh it runs its sessions with, the real run_scorer and a
// stand-in for scripts/session.sh. Call N of the stand-in
// notes its arguments (one line of calls per call) and how it was started
// (a line of started: its standard input and the SigIgn mask that its
// commands start with; bash itself ignores SIGQUIT), puts the record files
// of runs/N/ in build/session/ and then runs runs/N/end, a piece of bash
// that ends it (a status, a signal).
class BenchTree {
public:
    BenchTree() : root_(new_folder()) {
        EXPECT_FALSE(root_.empty());
        EXPECT_EQ(std::system(("mkdir -p " + root_ + "/bench " + root_ + "/scripts " + root_ + "/build/bin " +
                               root_ + "/tmp && cp " QOS_SOURCE_DIR "/bench/session_figures.sh " + root_ +
                               "/bench/ && cp " QOS_SOURCE_DIR "/scripts/child.sh " + root_ +
                               "/scripts/ && ln -s " QOS_BIN_DIR "/run_scorer " + root_ + "/build/bin/run_scorer")
                                  .c_str()),
                  0);
        write_file(root_ + "/scripts/session.sh",
                   "cd \"$(dirname \"$0\")/..\" || exit 1\n"
                   "read -r _ _ _ _ bench _ </proc/$$/stat\n"  // the bench leads the group
                   "printf '%s\\n' \"$*\" >>calls\n"
                   "printf '%s %s\\n' \"$(readlink /proc/$$/fd/0)\" "
                   "\"$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status)\" >>started\n"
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
    // of its own, as a shell runs a command in the foreground, with the file
    // input() as its standard input and the temporary files in the tree's
    // tmp/; its output (both streams), its wait status and what was left
    // running in its group when it ended.
    struct Ended {
        std::string out;
        int status;
        std::string left_running;
    };
    Ended run(const std::string &args) {
        std::vector<std::string> words{"bash", root_ + "/bench/session_figures.sh"};
        std::istringstream in(args);
        for (std::string w; in >> w;) words.push_back(w);
        const std::string out = root_ + "/out", tmp = root_ + "/tmp", input = this->input();
        write_file(input, "");
        pid_t pid = fork();
        if (pid == 0) {
            setsid();
            // The stops as a shell leaves them for its commands, whatever
            // this test was started with.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) signal(s, SIG_DFL);
            FILE *f = fopen(out.c_str(), "w");
            FILE *in = fopen(input.c_str(), "r");
            if (f == nullptr || in == nullptr) _exit(127);
            dup2(fileno(in), 0);
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
            setenv("TMPDIR", tmp.c_str(), 1);
            std::vector<char *> argv;
            for (std::string &w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            execvp("bash", argv.data());
            _exit(127);
        }
        Ended ended{"", -1, ""};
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
        ended.left_running = running_in_group(pid);
        kill(-pid, SIGKILL);
        waitpid(pid, &ended.status, 0);
        ended.out = text("out");
        return ended;
    }

    // The stand-in's calls, one line of arguments each.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(text("calls"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // What the stand-in wrote to file `name` of the tree ("" for none).
    std::string text(const std::string &name) const {
        std::ifstream in(root_ + "/" + name);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    // The bench's standard input, by its real path.
    std::string input() const {
        char real[PATH_MAX];
        return std::string(realpath(root_.c_str(), real) != nullptr ? real : root_.c_str()) + "/input";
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
// its manager killed), or whose session failed, is left out with its own
// line, and the medians are over the other runs.
TEST(SessionFiguresRuns, ACutOrFailedRunIsLeftOutOfTheMedians) {
    BenchTree tree;
    tree.add_run(records(40, "10.00"), records(40));
    tree.add_run(records(40, "2.00"), records(25, "2.00"));
    tree.add_run(records(40, "6.00"), records(40));
    tree.add_run(records(40, "2.00"), records(40, "2.00"), "exit 3");
    BenchTree::Ended bench = tree.run("4 -a 2 40");
    EXPECT_EQ(describe(bench.status), "status 0") << bench.out;
    EXPECT_NE(bench.out.find("run 2: app 2 recorded 25 of the 40 periods; left out\n"), std::string::npos)
        << bench.out;
    EXPECT_EQ(bench.out.find("run 2 app"), std::string::npos) << bench.out;
    EXPECT_NE(bench.out.find("run 3 app 1:"), std::string::npos) << bench.out;
    EXPECT_NE(bench.out.find("run 4: session.sh ended with status 3; left out\n"), std::string::npos)
        << bench.out;
    EXPECT_EQ(bench.out.find("run 4 app"), std::string::npos) << bench.out;
    // Runs 1 and 3: a benefit of 10 and 6; with run 2's 2 the median would be 6.
    EXPECT_NE(bench.out.find("medians over 2 runs:"), std::string::npos) << bench.out;
    EXPECT_NE(bench.out.find("median app 1: missed 0 of the first 10 records, 0 + 0 in the halves of its "
                             "records, benefit 8.00"),
              std::string::npos)
        << bench.out;
}

// The session gets what a command the bench ran in the foreground would:
// the bench's standard input, and Ctrl-C and Ctrl-\ (SIGQUIT) as the bench
// got them (here at their defaults), not ignored as a shell starts a
// command in the background: a session that ignored them would run on
// after a Ctrl-C at the terminal.
TEST(SessionFiguresRuns, TheSessionGetsTheBenchsInputAndCtrlC) {
    BenchTree tree;
    tree.add_run(records(40), records(40));
    BenchTree::Ended bench = tree.run("1 40");
    EXPECT_EQ(describe(bench.status), "status 0") << bench.out;
    std::istringstream started(tree.text("started"));
    std::string input, ignored;
    ASSERT_TRUE(started >> input >> ignored) << tree.text("started");
    EXPECT_EQ(input, tree.input());
    const unsigned long long mask = std::stoull(ignored, nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGINT - 1)), 0u) << ignored;
    EXPECT_EQ(mask & (1ull << (SIGQUIT - 1)), 0u) << ignored;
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

// The end of a session that would run 60 s and that a stop to the bench
// alone cuts short: the stand-in sends SIGNAL to the bench's pid alone (as
// `kill` or a supervisor does), and once the stop reaches it, notes it in
// stopped, ends what it runs and, a moment later (session.sh prints its
// summary first), ends by it. ($bench: the bench's pid, which leads the
// group.) It notes in slept_out a sleep that ran out.
std::string long_session_stopped_by(const std::string &signal) {
    return "sleep 60 & trap 'echo " + signal + " >>stopped; kill $!; wait $!; sleep 0.5; trap - " + signal +
           "; kill -" + signal + " $$' " + signal + "; kill -" + signal + " $bench; wait $!; echo >>slept_out";
}

// A stop (Ctrl-C, a closed terminal, SIGTERM) that reaches the bench, or
// ends the session it runs, ends the bench by that signal: a stop to the
// bench alone is passed on to the session, which the bench waits for; no
// second session, no figures of the cut run, no medians, no temporary files
// and nothing of the session left.
TEST(SessionFiguresRuns, AStopEndsTheBenchByIt) {
    struct Case {
        const char *name;
        std::string end;  // how the first session ends
        int signal;
        const char *session_got;  // the stops the stand-in noted
    };
    const Case cases[] = {
        // As at a terminal: the group gets SIGINT, the session ends by it
        // once it has printed its summary.
        {"Ctrl-C", "trap : INT; kill -INT 0; trap - INT; kill -INT $$", SIGINT, ""},
        {"a closed terminal", "trap : HUP; kill -HUP 0; trap - HUP; kill -HUP $$", SIGHUP, ""},
        {"SIGTERM to the group", "trap : TERM; kill -TERM 0; trap - TERM; kill -TERM $$", SIGTERM, ""},
        // The stop reaches only the session.
        {"SIGTERM to the session alone", "kill -TERM $$", SIGTERM, ""},
        {"SIGINT to the session alone", "trap : INT; kill -INT $$; trap - INT; kill -INT $$", SIGINT, ""},
        // The stop reaches only the bench, as the session ends.
        {"SIGTERM to the bench alone", "kill -TERM $bench; exit 0", SIGTERM, ""},
        {"Ctrl-C that the session outlives", "trap '' INT; kill -INT 0; exit 0", SIGINT, ""},
        // The stop reaches only the bench, long before the session would end.
        {"SIGTERM to the bench alone as the session runs", long_session_stopped_by("TERM"), SIGTERM, "TERM\n"},
        {"SIGHUP to the bench alone as the session runs", long_session_stopped_by("HUP"), SIGHUP, "HUP\n"},
        {"SIGINT to the bench alone as the session runs", long_session_stopped_by("INT"), SIGINT, "INT\n"},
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
        EXPECT_EQ(bench.left_running, "");
        EXPECT_EQ(tree.text("stopped"), c.session_got);
        EXPECT_EQ(tree.text("slept_out"), "") << "the bench ended only once the session's 60 s had run out";
    }
}

}  // namespace
