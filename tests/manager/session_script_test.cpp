// scripts/session.sh as a user runs it, from a terminal: stopped with Ctrl-C,
// by a closed terminal or by SIGTERM, refused for its options or its
// parameter file, with recording off, and while another session runs. The
// test runs the script (which builds and uses the build/ tree, as a user
// does) in a session and process group of its own and checks what the user
// sees: the summary and the scores of what was recorded, the status, the
// session folder, and that nothing of the script's is left running (its
// private X server above all, which would hold the lock on the IPC keys) and
// no IPC object is left. scripts/with-x.sh, which gives the session and the
// test suite their private X server, is tested here too.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ipc_guard.h"
#include "session_util.h"

namespace {

using namespace session_util;

const std::string kRoot = QOS_SOURCE_DIR;
const std::string kLog = kRoot + "/build/session/decide.log";

// Two players of one level (20 frames a second) and the last level, at which
// a player shows nothing: 110 periods take 5.5 s.
const char *const kAppList =
    "Applications: 2\nMax Benefit: 10\nMax CPU Usage: 1.0\nMax Levels: 2\nData Case: 0\n"
    "Application 1\nBenefit: 10\nCPU Usage: 0.2\nNum Levels: 2\n"
    "level rel_cpu rel_benefit period(ms)\n0 1.0 1.0 50000\n1 0.0 0.0 50000\n"
    "Application 2\nBenefit: 5\nCPU Usage: 0.2\nNum Levels: 2\n"
    "level rel_cpu rel_benefit period(ms)\n0 1.0 1.0 50000\n1 0.0 0.0 50000\n";

// True when an IPC object is left under the fixed keys, looked at (and then
// removed) while no session may run: under the lock that the test suite and
// session.sh take.
bool ipc_left_behind() {
    int fd = open("/tmp/tavo-qos-sysv-keys.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    while (fd >= 0 && flock(fd, LOCK_EX) != 0) {
    }
    bool left = ipc_guard::any_left();
    ipc_guard::remove_all();
    if (fd >= 0) close(fd);
    return left;
}

// Writes the two-player parameter file into a new folder and returns it.
std::string folder_with_app_list() {
    char tmpl[] = "/tmp/qos_session_script_test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return "";
    const std::string dir = tmpl;
    FILE *f = fopen((dir + "/apps").c_str(), "w");
    if (f == nullptr) return "";
    fputs(kAppList, f);
    fclose(f);
    return dir;
}

// How a script is started: its arguments after the script's path, whether it
// runs without an X display (so that it starts a private Xvfb), where its
// output goes, and the tag that marks every process it starts (in their
// environment) for leftovers_of().
struct Start {
    std::string script = kRoot + "/scripts/session.sh";
    std::vector<std::string> args = {"-a", "2", "-i", "apps", "110"};
    bool headless = false;
    // A pseudo-terminal (the slave's path): the script's controlling
    // terminal and its standard error, and its standard output too with
    // output_to_terminal.
    std::string terminal;
    bool output_to_terminal = false;
    int output_fd = -1;  // standard output, when not the file stdout<tag>
    std::string tag;
    std::vector<std::string> env;  // NAME=value, added to its environment
    bool hangup_ignored = false;   // started as nohup starts it
    // Run by a shell's loop of two sessions, as `for i in 1 2; do bash
    // session.sh ...; done` runs it: the loop says so when it goes on.
    bool in_a_loop = false;
};

// Starts the script in `dir` as a terminal starts a job: in a session (and
// process group) of its own, with the signals a shell leaves at their
// defaults.
pid_t start_script(const std::string &dir, const Start &how) {
    pid_t script = fork();
    if (script == 0) {
        setsid();
        for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE}) signal(sig, SIG_DFL);
        if (how.hangup_ignored) signal(SIGHUP, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (chdir(dir.c_str()) != 0) _exit(126);
        if (how.headless) unsetenv("DISPLAY");
        setenv("QOS_SESSION_TEST_TAG", how.tag.c_str(), 1);
        for (const std::string &e : how.env) putenv((char *)e.c_str());
        if (!freopen(("stdout" + how.tag).c_str(), "w", stdout) ||
            !freopen(("stderr" + how.tag).c_str(), "w", stderr))
            _exit(126);
        if (!how.terminal.empty()) {
            int t = open(how.terminal.c_str(), O_RDWR);  // a session's first: its controlling one
            if (t < 0 || dup2(t, 2) < 0 || (how.output_to_terminal && dup2(t, 1) < 0)) _exit(126);
            close(t);
        }
        if (how.output_fd >= 0 && dup2(how.output_fd, 1) < 0) _exit(126);
        const std::string &path = how.script;
        std::vector<char *> argv = {(char *)"bash", (char *)path.c_str()};
        if (how.in_a_loop)
            argv = {(char *)"bash", (char *)"-c",
                    (char *)"for i in 1 2; do bash \"$0\" \"$@\"; echo \"the loop went on after status $?\"; done",
                    (char *)path.c_str()};
        for (const std::string &a : how.args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv("/bin/bash", argv.data());
        _exit(127);
    }
    return script;
}

pid_t start_script(const std::string &dir, const std::string &tag = "") {
    Start how;
    how.tag = tag;
    return start_script(dir, how);
}

// The processes that carry `tag` in their environment: what a script
// started with it left running.
std::vector<pid_t> leftovers_of(const std::string &tag) {
    std::vector<pid_t> pids;
    const std::string mark = "QOS_SESSION_TEST_TAG=" + tag;
    DIR *proc = opendir("/proc");
    while (proc != nullptr) {
        struct dirent *e = readdir(proc);
        if (e == nullptr) break;
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string env = slurp("/proc/" + std::string(e->d_name) + "/environ");
        for (size_t at = 0, end; at < env.size(); at = end + 1) {
            end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            if (env.compare(at, end - at, mark) == 0) {
                pids.push_back(pid);
                break;
            }
        }
    }
    if (proc != nullptr) closedir(proc);
    return pids;
}

// The command lines of what a script tagged `tag` left running, each then
// killed; empty when nothing was left. A process that ends within
// `grace_ms` of the call is not counted.
std::string kill_leftovers(const std::string &tag, int grace_ms = 0) {
    for (int ms = 0; ms < grace_ms && !leftovers_of(tag).empty(); ms += 50) usleep(50000);
    std::string left;
    for (pid_t pid : leftovers_of(tag)) {
        std::string cmd = slurp("/proc/" + std::to_string(pid) + "/cmdline");
        for (char &c : cmd)
            if (c == '\0') c = ' ';
        left += std::to_string(pid) + ": " + cmd + "\n";
        kill(pid, SIGKILL);
    }
    return left;
}

// How a process ended, for a failure message: "status N" or "killed by
// signal N".
std::string how_it_ended(int st) {
    return WIFSIGNALED(st) ? "killed by signal " + std::to_string(WTERMSIG(st))
                           : "status " + std::to_string(WEXITSTATUS(st));
}

// Waits up to `seconds` for the script's end; kills its group when it does
// not end. Returns the wait status.
int finish_script(pid_t script, int seconds) {
    int st = 0;
    pid_t done = 0;
    for (int i = 0; i < seconds * 20 && done != script; i++) {
        done = waitpid(script, &st, WNOHANG);
        if (done != script) usleep(50000);
    }
    if (done != script) {
        kill(-script, SIGKILL);
        waitpid(script, &st, 0);
        ADD_FAILURE() << "the script did not end within " << seconds << " s";
    }
    return st;
}

// Waits until the manager's log says the session began (the script first
// builds the tree, then the players start up).
bool wait_for_begin(pid_t script) {
    for (int i = 0; i < 6000; i++) {
        if (slurp(kLog).find("Session begins") != std::string::npos) return true;
        if (waitpid(script, nullptr, WNOHANG) == script) return false;
        usleep(50000);
    }
    return false;
}

// The periods of each application in the script's summary (0 when missing).
std::vector<int> summary_periods(const std::string &out, int apps) {
    std::vector<int> periods;
    for (int app = 1; app <= apps; app++) {
        std::string summary = "\nApplication " + std::to_string(app) + ": ";
        size_t at = out.find(summary);
        int n = 0;
        if (at != std::string::npos) sscanf(out.c_str() + at + 1, "Application %*d: %d periods", &n);
        periods.push_back(n);
    }
    return periods;
}

// Ctrl-C in a loop of sessions: the session prints its summary and scores,
// then ends by SIGINT, as a program that cleans up and then dies of Ctrl-C
// does, so that the loop stops too. A stopped session once ended 0, and the
// loop went on to the next session.
TEST(SessionScript, CtrlCStopsTheSessionWithItsSummary) {
    const std::string dir = folder_with_app_list();
    ASSERT_FALSE(dir.empty());
    unlink(kLog.c_str());

    Start how;
    how.in_a_loop = true;
    pid_t script = start_script(dir, how);
    ASSERT_GE(script, 0);
    ASSERT_TRUE(wait_for_begin(script)) << slurp(dir + "/stdout") << slurp(dir + "/stderr") << slurp(kLog);
    usleep(1500000);  // about 30 of the 110 periods
    ASSERT_EQ(kill(-script, SIGINT), 0);

    int st = finish_script(script, 60);
    usleep(200000);
    EXPECT_EQ(kill(-script, 0), -1) << "a process of the session still runs";
    kill(-script, SIGKILL);

    std::string out = slurp(dir + "/stdout"), log = slurp(kLog);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << how_it_ended(st) << "\n" << out;
    EXPECT_EQ(out.find("the loop went on"), std::string::npos) << out;
    EXPECT_NE(log.find("Stopping the session"), std::string::npos) << log;
    EXPECT_NE(out.find("Session summary"), std::string::npos) << out;
    std::vector<int> periods = summary_periods(out, 2);
    for (int app = 1; app <= 2; app++) {
        SCOPED_TRACE("application " + std::to_string(app));
        EXPECT_GT(periods[app - 1], 0) << out;
        EXPECT_LT(periods[app - 1], 110) << "the session was stopped early";
        EXPECT_NE(out.find("Application " + std::to_string(app) + " run_scorer: B:"), std::string::npos)
            << out;
    }
    EXPECT_EQ(out.find("a player failed"), std::string::npos) << out;
    EXPECT_FALSE(ipc_left_behind());
    std::system(("rm -rf " + dir).c_str());
}

// A second session started while one runs waits for it before it touches
// the session folder: both print their whole output, every period of each
// recorded and scored.
TEST(SessionScript, ASecondSessionWaitsForTheFirst) {
    const std::string dir = folder_with_app_list();
    ASSERT_FALSE(dir.empty());
    unlink(kLog.c_str());

    pid_t first = start_script(dir, "1");
    ASSERT_GE(first, 0);
    ASSERT_TRUE(wait_for_begin(first)) << slurp(dir + "/stdout1") << slurp(dir + "/stderr1");
    pid_t second = start_script(dir, "2");
    ASSERT_GE(second, 0);
    int st1 = finish_script(first, 120), st2 = finish_script(second, 180);

    for (const char *tag : {"1", "2"}) {
        SCOPED_TRACE(std::string("session ") + tag);
        std::string out = slurp(dir + "/stdout" + tag);
        int st = *tag == '1' ? st1 : st2;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out << slurp(dir + "/stderr" + tag);
        EXPECT_EQ(out.find("no summary"), std::string::npos) << out;
        std::vector<int> periods = summary_periods(out, 2);
        for (int app = 1; app <= 2; app++) {
            EXPECT_EQ(periods[app - 1], 110) << "application " << app << "\n" << out;
            EXPECT_NE(out.find("Application " + std::to_string(app) + " run_scorer: B:"),
                      std::string::npos)
                << out;
        }
    }
    EXPECT_NE(slurp(dir + "/stdout2").find("waiting"), std::string::npos)
        << "the second session says why it waits";
    EXPECT_FALSE(ipc_left_behind());
    std::system(("rm -rf " + dir).c_str());
}

// A headless session stopped from outside in the middle: the script prints
// the summary and the scores of what was recorded, wherever its output still
// goes (a closed terminal fails every write, a pipe whose reader has gone
// raises SIGPIPE), and then ends by the stop's signal; a session whose
// manager alone was stopped ends with the manager's 0. It leaves nothing
// running: above all not its private X server, which held the lock of the
// IPC keys, so that every later session waited for ever.
enum class Stop {
    CtrlC,
    ClosedTerminal,
    ClosedTerminalWithTheOutput,
    ReaderOfTheOutputGone,
    TermToTheScript,
    TermToTheManager
};

struct StopCase {
    const char *name;
    Stop stop;
    int ends_by;  // the signal that ends the script, 0: it ends with status 0
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class SessionStopped : public ::testing::TestWithParam<StopCase> {};

TEST_P(SessionStopped, EndsWithItsSummaryAndLeavesNothingRunning) {
    const StopCase &c = GetParam();
    const std::string dir = folder_with_app_list();
    ASSERT_FALSE(dir.empty());
    unlink(kLog.c_str());

    Start how;
    how.headless = true;
    how.tag = std::string(c.name) + "-" + std::to_string(getpid());
    int master = -1, pipe_fds[2] = {-1, -1};
    if (c.stop == Stop::ClosedTerminal || c.stop == Stop::ClosedTerminalWithTheOutput) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        how.terminal = ptsname(master);
        how.output_to_terminal = c.stop == Stop::ClosedTerminalWithTheOutput;
    } else if (c.stop == Stop::ReaderOfTheOutputGone) {
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        how.output_fd = pipe_fds[1];
    }
    pid_t script = start_script(dir, how);
    ASSERT_GE(script, 0);
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    ASSERT_TRUE(wait_for_begin(script)) << slurp(dir + "/stdout" + how.tag) << slurp(kLog);
    usleep(1500000);  // about 30 of the 110 periods
    switch (c.stop) {
    case Stop::CtrlC:
        kill(-script, SIGINT);
        break;
    case Stop::ClosedTerminal:
    case Stop::ClosedTerminalWithTheOutput:
        // The kernel hangs the terminal up and signals the script, the
        // session's leader; the shell that ran the script signals its job.
        close(master);
        kill(-script, SIGHUP);
        break;
    case Stop::ReaderOfTheOutputGone:
        close(pipe_fds[0]);
        kill(-script, SIGHUP);
        break;
    case Stop::TermToTheScript:
        kill(script, SIGTERM);
        break;
    case Stop::TermToTheManager:
        for (pid_t pid : leftovers_of(how.tag))
            if (slurp("/proc/" + std::to_string(pid) + "/comm") == "decide\n") kill(pid, SIGTERM);
        break;
    }

    int st = finish_script(script, 60);
    std::string out = slurp(dir + "/stdout" + how.tag), log = slurp(kLog);
    EXPECT_TRUE(c.ends_by != 0 ? WIFSIGNALED(st) && WTERMSIG(st) == c.ends_by
                               : WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << how_it_ended(st)
        << "\n" << out << slurp(dir + "/stderr" + how.tag) << log;
    EXPECT_NE(log.find("Stopping the session"), std::string::npos) << log;
    for (int app = 0; app < 2; app++) {
        std::vector<Record> records = read_record_file(kRoot + "/build/session/odata-p" + std::to_string(app));
        EXPECT_GT(records.size(), 0u) << "application " << app + 1;
        EXPECT_LT(records.size(), 110u) << "the session was stopped early";
    }
    if (!how.output_to_terminal && c.stop != Stop::ReaderOfTheOutputGone) {
        std::vector<int> periods = summary_periods(out, 2);
        for (int app = 1; app <= 2; app++) {
            SCOPED_TRACE("application " + std::to_string(app));
            EXPECT_GT(periods[app - 1], 0) << out;
            EXPECT_NE(out.find("Application " + std::to_string(app) + " run_scorer: B:"), std::string::npos)
                << out;
        }
        EXPECT_EQ(out.find("a player failed"), std::string::npos) << out;
    }
    EXPECT_EQ(kill_leftovers(how.tag), "") << "left running";
    EXPECT_FALSE(ipc_left_behind());
    if (pipe_fds[0] >= 0 && c.stop != Stop::ReaderOfTheOutputGone) close(pipe_fds[0]);
    std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    SessionScript, SessionStopped,
    ::testing::Values(StopCase{"CtrlC", Stop::CtrlC, SIGINT},
                      StopCase{"ClosedTerminal", Stop::ClosedTerminal, SIGHUP},
                      StopCase{"ClosedTerminalWithTheOutput", Stop::ClosedTerminalWithTheOutput, SIGHUP},
                      StopCase{"ReaderOfTheOutputGone", Stop::ReaderOfTheOutputGone, SIGHUP},
                      StopCase{"TermToTheScript", Stop::TermToTheScript, SIGTERM},
                      StopCase{"TermToTheManager", Stop::TermToTheManager, 0}),
    [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

// The files a session leaves in build/session/, with their contents.
std::string session_folder() {
    std::string all;
    DIR *d = opendir((kRoot + "/build/session").c_str());
    std::vector<std::string> names;
    while (d != nullptr) {
        struct dirent *e = readdir(d);
        if (e == nullptr) break;
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    if (d != nullptr) closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) all += "== " + n + "\n" + slurp(kRoot + "/build/session/" + n);
    return all;
}

// A session refused for its options or its parameter file ends with the
// manager's status for it (-1, 255) and its words, and leaves the last
// session's records, log and parameter file as they were: a mistyped option
// or file name costs nothing. Headless, so its private X server is started
// and stopped around a manager that fails.
TEST(SessionScript, ARefusedSessionLeavesTheLastOneAsItWas) {
    const std::string dir = folder_with_app_list();
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(mkdir((dir + "/a_folder").c_str(), 0755), 0);
    const std::string out = kRoot + "/build/session/";
    std::system(("mkdir -p " + out + " && rm -f " + out + "odata-p* " + out + "decide.log").c_str());
    for (const char *name : {"odata-p0", "odata-p1", "decide.log", "tavo_app_list"}) {
        FILE *f = fopen((out + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "the last session's %s\n", name);
        fclose(f);
    }
    const std::string before = session_folder();

    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"-i", "a_folder"}, "a_folder: is a directory"},
        {{"-i", "no_such_list"}, "No such file or directory"},
        {{"-i" + dir + "/no_such_list", "60"}, "No such file or directory"},
        {{"-x"}, "invalid option"},
        {{"-i", "apps", "111"}, "with recording on the run length is at most 110 periods"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += " " + a;
        SCOPED_TRACE("session.sh" + line);
        Start how;
        how.args = c.args;
        how.headless = true;
        how.tag = "refused-" + std::to_string(getpid());
        pid_t script = start_script(dir, how);
        ASSERT_GE(script, 0);
        int st = finish_script(script, 120);
        std::string said = slurp(dir + "/stdout" + how.tag) + slurp(dir + "/stderr" + how.tag);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 255) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        if (c.says == "No such file or directory") {
            EXPECT_NE(said.find("no_such_list"), std::string::npos) << "the file is named\n" << said;
        }
        EXPECT_EQ(session_folder(), before);
        EXPECT_EQ(kill_leftovers(how.tag), "") << "left running";
    }
    std::system(("rm -rf " + dir).c_str());
}

// With recording off nothing is recorded: the script says so, and shows no
// records of an earlier session.
TEST(SessionScript, WithoutRecordingItSaysNothingWasRecorded) {
    const std::string dir = folder_with_app_list();
    ASSERT_FALSE(dir.empty());
    Start how;
    how.args = {"-a", "2", "-i", "apps", "-r", "0", "20"};
    how.tag = "unrecorded-" + std::to_string(getpid());
    pid_t script = start_script(dir, how);
    ASSERT_GE(script, 0);
    int st = finish_script(script, 120);
    std::string out = slurp(dir + "/stdout" + how.tag);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out << slurp(dir + "/stderr" + how.tag);
    EXPECT_NE(out.find("nothing was recorded"), std::string::npos) << out;
    EXPECT_EQ(out.find("no summary"), std::string::npos) << out;
    EXPECT_EQ(out.find("run_scorer"), std::string::npos) << out;
    EXPECT_EQ(access((kRoot + "/build/session/odata-p0").c_str(), F_OK), -1);
    EXPECT_FALSE(ipc_left_behind());
    std::system(("rm -rf " + dir).c_str());
}

// with-x.sh's private X server holds none of its caller's descriptors (a
// caller that holds a lock on one, as session.sh holds the lock of the IPC
// keys, would otherwise leave it taken as long as the server lives) and ends
// with the script. The command finds the server among the processes of the
// tag and lists its descriptors.
TEST(WithX, ThePrivateServerHoldsNoDescriptorOfItsCallerAndEndsWithIt) {
    char tmpl[] = "/tmp/qos_with_x_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, held = dir + "/held";
    const std::string tag = "with-x-" + std::to_string(getpid());
    FILE *f = fopen((dir + "/find_server.sh").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("for p in /proc/[0-9]*; do\n"
          "  [ \"$(cat $p/comm 2>/dev/null)\" = Xvfb ] || continue\n"
          "  tr '\\0' '\\n' < $p/environ 2>/dev/null | grep -qx \"QOS_SESSION_TEST_TAG=$1\" || continue\n"
          "  echo server; ls -l $p/fd/\n"
          "done\n",
          f);
    fclose(f);
    const std::string cmd = "cd " + dir + " && exec 9>held && env -u DISPLAY QOS_SESSION_TEST_TAG=" + tag +
                            " bash " + kRoot + "/scripts/with-x.sh sh find_server.sh " + tag + " >listing 2>&1";
    int st = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::string listing = slurp(dir + "/listing");
    EXPECT_NE(listing.find("server"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(held), std::string::npos) << listing;
    EXPECT_EQ(kill_leftovers(tag), "") << "left running";
    std::system(("rm -rf " + dir).c_str());
}

// Sends signal $1 to its own process group, whose leader is the script
// under test, each time the script starts a process (itself or through the
// process that starts its commands), until the script has ended: a stop
// that lands at every step of the script. It runs on any processor it may,
// to see each process while it runs, and makes the file $2 once it watches.
const char *const kStopAtEveryStep =
    "trap '' HUP INT TERM\n"
    "taskset -p -c \"0-$(($(nproc --all) - 1))\" $$ >/dev/null 2>&1\n"
    "read -r _ _ _ _ g _ < /proc/$$/stat\n"
    "f=/proc/$g/task/$g/children\n"
    "steps() {\n"
    "  local c k=()\n"
    "  read -r -a now < \"$f\" 2>/dev/null\n"
    "  for c in \"${now[@]}\"; do\n"
    "    k=()\n"
    "    read -r -a k < /proc/$c/task/$c/children 2>/dev/null\n"  // (no newline at its end)
    "    now+=(\"${k[@]}\")\n"
    "  done\n"
    "}\n"
    "steps\n"
    "seen=\" ${now[*]} \"\n"
    ": > \"$2\"\n"
    "while [ -e \"$f\" ]; do\n"
    "  steps\n"
    "  for p in \"${now[@]}\"; do\n"
    "    [[ \"$seen\" != *\" $p \"* ]] || continue\n"
    "    kill -s \"$1\" -- \"-$g\" 2>/dev/null\n"
    "    seen+=\"$p \"\n"
    "  done\n"
    "done\n";

// Writes `text` into the file `path` with the given mode.
bool write_file(const std::string &path, const char *text, mode_t mode = 0644) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    fputs(text, f);
    return fclose(f) == 0 && chmod(path.c_str(), mode) == 0;
}

// A script stopped as its command ends: the signal reaches the script while
// it waits for the command, and the command ends at once without dying of
// it, as the manager ends when Ctrl-C or a closed terminal comes at its last
// moment. The script ends with the command's status, 0, and leaves nothing
// running; a wait that lost the command's status once hung for ever (the
// private X server of with-x.sh is stopped only after it) or ended with 255.
// The script and its command run on one processor, as a session does: then
// the signal and the command's end most often reach the script together.
// The race is narrow still, so each case is repeated.
struct EndCase {
    const char *name;
    bool with_x;       // with-x.sh without a display, else child.sh used as session.sh uses it
    const char *kill;  // what the command sends to its process group before it ends
};

// Ctrl-C, then a hang-up at every step the script takes after that: a
// second stop lands while the script finishes.
const char *const kThenHangUpAtEveryStep =
    "kill -INT 0\n"
    "bash every_step.sh HUP every_step.on </dev/null >/dev/null 2>&1 &\n"
    "while [ ! -e every_step.on ]; do sleep 0.01; done";

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class StoppedAsItEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(StoppedAsItEnds, EndsWithTheCommandsStatus) {
    const EndCase &c = GetParam();
    char tmpl[] = "/tmp/qos_stopped_as_it_ends.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    FILE *f = fopen((dir + "/run.sh").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "set -euo pipefail\n. %s/scripts/child.sh\nchild_start \"$@\"\nchild_wait\nexit $child_status\n", kRoot.c_str());
    fclose(f);
    ASSERT_TRUE(write_file(dir + "/every_step.sh", kStopAtEveryStep));
    const std::string script = c.with_x ? kRoot + "/scripts/with-x.sh" : dir + "/run.sh";
    const std::string command = std::string("trap '' HUP INT\n") + c.kill + "\nexit 0";
    const std::string tag = std::string("as-it-ends-") + c.name + "-" + std::to_string(getpid());
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        unlink((dir + "/every_step.on").c_str());
        pid_t pid = fork();
        if (pid == 0) {
            setsid();
            if (chdir(dir.c_str()) != 0) _exit(126);
            for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) signal(sig, SIG_DFL);
            cpu_set_t cpus;
            if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
                for (int cpu = CPU_SETSIZE - 1; cpu >= 0; cpu--) {
                    if (!CPU_ISSET(cpu, &cpus)) continue;
                    CPU_ZERO(&cpus);
                    CPU_SET(cpu, &cpus);
                    sched_setaffinity(0, sizeof cpus, &cpus);
                    break;
                }
            }
            unsetenv("DISPLAY");
            setenv("QOS_SESSION_TEST_TAG", tag.c_str(), 1);
            execl("/bin/bash", "bash", script.c_str(), "sh", "-c", command.c_str(), (char *)nullptr);
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        int st = finish_script(pid, 20);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
            << how_it_ended(st);
        EXPECT_EQ(kill_leftovers(tag, 1000), "") << "left running";
        if (HasFailure()) break;
    }
    std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, StoppedAsItEnds,
    ::testing::Values(EndCase{"WithXCtrlC", true, "kill -INT 0"},
                      EndCase{"WithXHangUpTwice", true, "kill -HUP 0; kill -HUP 0"},
                      EndCase{"ChildCtrlC", false, "kill -INT 0"},
                      EndCase{"ChildHangUpTwice", false, "kill -HUP 0; kill -HUP 0"},
                      EndCase{"WithXCtrlCThenHangUps", true, kThenHangUpAtEveryStep}),
    [](const ::testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

// A stop that the script has noted as a long step begins (here just before:
// to its group, or to the script alone, which passes it on) ends the step at
// once, whenever the step's process gets it: the step tells the script its
// pid only once the stops are at their defaults. Once it told its pid first,
// and the stop passed on landed while it still ignored the stops: the step
// ran to its end (a whole build, a whole session) before the script acted.
struct BeginCase {
    const char *name;
    const char *signal;
    const char *to;  // "group" or "script"
    bool own_group;  // the step runs in a process group of its own
};

void PrintTo(const BeginCase &c, std::ostream *os) { *os << c.name; }

class StoppedAsALongStepBegins : public ::testing::TestWithParam<BeginCase> {};

TEST_P(StoppedAsALongStepBegins, EndsTheStepAtOnce) {
    const BeginCase &c = GetParam();
    char tmpl[] = "/tmp/qos_stopped_as_it_begins.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_TRUE(write_file(dir + "/run.sh", ("set -uo pipefail\n. " + kRoot + "/scripts/child.sh\n"
                                             "[ \"$3\" = 0 ] || child_group=1\n"
                                             "if [ \"$2\" = group ]; then kill -s \"$1\" 0; else kill -s \"$1\" $$; fi\n"
                                             "child_start sleep 600\n"
                                             "child_wait\n"
                                             "[ -z \"$child_signal\" ] || child_end_by_signal\n"
                                             "exit \"$child_status\"\n")
                                                .c_str()));
    const std::string tag = std::string("as-it-begins-") + c.name + "-" + std::to_string(getpid());
    const int stop = c.signal == std::string("INT") ? SIGINT : c.signal == std::string("HUP") ? SIGHUP : SIGTERM;
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t pid = fork();
        if (pid == 0) {
            setsid();
            if (chdir(dir.c_str()) != 0) _exit(126);
            for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) signal(sig, SIG_DFL);
            setenv("QOS_SESSION_TEST_TAG", tag.c_str(), 1);
            execl("/bin/bash", "bash", "run.sh", c.signal, c.to, c.own_group ? "1" : "0", (char *)nullptr);
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        int st = finish_script(pid, 60);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == stop) << how_it_ended(st);
        EXPECT_EQ(kill_leftovers(tag, 1000), "") << "left running";
        if (HasFailure()) break;
    }
    std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, StoppedAsALongStepBegins,
    ::testing::Values(BeginCase{"CtrlC", "INT", "group", false}, BeginCase{"CtrlCToTheScript", "INT", "script", false},
                      BeginCase{"TermToTheScript", "TERM", "script", false},
                      BeginCase{"HangUpToTheScript", "HUP", "script", false},
                      BeginCase{"CtrlCOwnGroup", "INT", "group", true},
                      BeginCase{"TermToTheScriptOwnGroup", "TERM", "script", true}),
    [](const ::testing::TestParamInfo<BeginCase> &info) { return std::string(info.param.name); });

// Stand-ins that a test puts first on the script's PATH (folder shims/ of
// its folder), each for the command of its name: a stop that lands while the
// script runs that step, and a build that takes its time.

// Sends $QOS_TEST_STOP to its process group, the script's (to the script
// alone, the group's leader, with QOS_TEST_STOP_TO_THE_SCRIPT), when its
// arguments hold $QOS_TEST_STOP_AT; with QOS_TEST_STOP_EVERY_STEP (the path
// of kStopAtEveryStep) it sends it to the group at every later step instead
// (after the one to the script alone). Then it does the command's work.
const char *const kStopShim =
    "#!/bin/bash\n"
    "if [[ \" $* \" == *\"$QOS_TEST_STOP_AT\"* ]]; then\n"
    "  if [ -n \"${QOS_TEST_STOP_TO_THE_SCRIPT:-}\" ]; then\n"
    "    read -r _ _ _ _ g _ < /proc/$$/stat\n"
    "    kill -s \"$QOS_TEST_STOP\" \"$g\"\n"
    "  elif [ -z \"${QOS_TEST_STOP_EVERY_STEP:-}\" ]; then\n"
    "    kill -s \"$QOS_TEST_STOP\" 0\n"
    "  fi\n"
    "  if [ -n \"${QOS_TEST_STOP_EVERY_STEP:-}\" ]; then\n"
    "    bash \"$QOS_TEST_STOP_EVERY_STEP\" \"$QOS_TEST_STOP\" \"$QOS_TEST_STOP_EVERY_STEP.on\" </dev/null >/dev/null 2>&1 &\n"
    "    while [ ! -e \"$QOS_TEST_STOP_EVERY_STEP.on\" ]; do sleep 0.01; done\n"
    "  fi\n"
    "fi\n"
    "PATH=${PATH#*:} exec \"${0##*/}\" \"$@\"\n";

// cmake that notes each run's begin and end in $QOS_TEST_CMAKE_LOG and waits
// $QOS_TEST_CMAKE_DELAY seconds before it does its work. Stopped, it takes
// half a second to wind down, as a build does that waits for its compilers.
const char *const kSlowCmake =
    "#!/bin/bash\n"
    "trap 'sleep 0.5; exit 1' HUP INT TERM\n"
    "echo \"begin $$\" >> \"$QOS_TEST_CMAKE_LOG\"\n"
    "sleep \"$QOS_TEST_CMAKE_DELAY\"\n"
    "PATH=${PATH#*:} cmake \"$@\"\n"
    "status=$?\n"
    "echo \"end $$\" >> \"$QOS_TEST_CMAKE_LOG\"\n"
    "exit $status\n";

// Writes `text` as the stand-in `name` in dir/shims and returns the PATH
// that finds it first.
std::string shim(const std::string &dir, const std::string &name, const char *text) {
    mkdir((dir + "/shims").c_str(), 0755);
    if (!write_file(dir + "/shims/" + name, text, 0755)) return "";
    return "PATH=" + dir + "/shims:" + getenv("PATH");
}

// with-x.sh stopped (SIGTERM to it alone) while the process that starts its
// private server still ignores the signal and has not yet opened the pipe
// the server reports its display on (here it first closes thousands of
// descriptors of the caller's): the script ends by SIGTERM, with no server
// left and no file left behind. Once it waited for ever on a server that had
// not seen its SIGTERM.
TEST(WithX, AStopAsTheServerStartsEndsTheScript) {
    char tmpl[] = "/tmp/qos_with_x_stop.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string path = shim(dir, "mkfifo",
                                  "#!/bin/bash\n"
                                  "(sleep 0.05; kill -s TERM $PPID) </dev/null >/dev/null 2>&1 &\n"
                                  "PATH=${PATH#*:} exec mkfifo \"$@\"\n");
    const std::string tag = "with-x-stop-" + std::to_string(getpid());
    const std::string script = kRoot + "/scripts/with-x.sh";
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) signal(sig, SIG_DFL);
        if (chdir(dir.c_str()) != 0) _exit(126);
        unsetenv("DISPLAY");
        setenv("QOS_SESSION_TEST_TAG", tag.c_str(), 1);
        setenv("TMPDIR", dir.c_str(), 1);
        putenv((char *)path.c_str());
        struct rlimit files;
        if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
            files.rlim_cur = std::min<rlim_t>(files.rlim_max, 10000);
            setrlimit(RLIMIT_NOFILE, &files);
            while (open("/dev/null", O_RDONLY) >= 0 && files.rlim_cur > 0) {
            }
            for (int fd = (int)files.rlim_cur - 1; fd >= (int)files.rlim_cur - 20; fd--) close(fd);
        }
        execl("/bin/bash", "bash", script.c_str(), "sleep", "60", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int st = finish_script(pid, 30);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << how_it_ended(st);
    EXPECT_EQ(kill_leftovers(tag, 1000), "") << "left running";
    DIR *d = opendir(dir.c_str());
    std::string left;
    while (d != nullptr) {
        struct dirent *e = readdir(d);
        if (e == nullptr) break;
        if (strncmp(e->d_name, "tmp.", 4) == 0) left += std::string(e->d_name) + " ";
    }
    if (d != nullptr) closedir(d);
    EXPECT_EQ(left, "") << "left behind";
    std::system(("rm -rf " + dir).c_str());
}

// A stop (Ctrl-C or a closed terminal, to the script's process group) that
// lands after the manager has ended, while the script does its own work:
// checks whether the session ran, prints the levels, prints the scores. It
// reaches the step's command too. The session ran, so it keeps its log and
// records and the script prints all of its output and ends with the
// manager's 0; a step that died of the stop was once taken for an answer
// (the session taken for one that never ran and its records deleted, a
// level or score line lost).
struct AfterCase {
    const char *name;
    const char *command;  // the step's command
    const char *at;       // what its arguments hold
    const char *stop;
    bool every_step;  // the stop lands at every later step too
};

void PrintTo(const AfterCase &c, std::ostream *os) { *os << c.name; }

class StoppedAfterTheManager : public ::testing::TestWithParam<AfterCase> {};

TEST_P(StoppedAfterTheManager, KeepsTheSessionAndPrintsAllOfIt) {
    const AfterCase &c = GetParam();
    const std::string dir = folder_with_app_list();
    ASSERT_FALSE(dir.empty());
    Start how;
    how.args = {"-a", "2", "-i", "apps", "20"};
    how.tag = std::string("after-") + c.name + "-" + std::to_string(getpid());
    how.env = {shim(dir, c.command, kStopShim), std::string("QOS_TEST_STOP_AT=") + c.at,
               std::string("QOS_TEST_STOP=") + c.stop};
    if (c.every_step) {
        ASSERT_TRUE(write_file(dir + "/every_step.sh", kStopAtEveryStep));
        how.env.push_back("QOS_TEST_STOP_EVERY_STEP=" + dir + "/every_step.sh");
    }
    pid_t script = start_script(dir, how);
    ASSERT_GE(script, 0);
    int st = finish_script(script, 120);

    std::string out = slurp(dir + "/stdout" + how.tag), err = slurp(dir + "/stderr" + how.tag);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << how_it_ended(st)
        << "\n" << out << err;
    EXPECT_EQ(err.find("did not run"), std::string::npos) << err;
    EXPECT_NE(slurp(kLog).find("Session summary"), std::string::npos) << "the session's log is kept";
    EXPECT_NE(out.find("Session summary"), std::string::npos) << out;
    EXPECT_EQ(out.find("no summary"), std::string::npos) << out;
    std::vector<int> periods = summary_periods(out, 2);
    for (int app = 1; app <= 2; app++) {
        SCOPED_TRACE("application " + std::to_string(app));
        const std::string a = std::to_string(app);
        EXPECT_EQ(read_record_file(kRoot + "/build/session/odata-p" + std::to_string(app - 1)).size(), 20u);
        EXPECT_EQ(periods[app - 1], 20) << out;
        EXPECT_NE(out.find("Application " + a + " levels (level x periods): 1x20"), std::string::npos) << out;
        EXPECT_NE(out.find("Application " + a + " (process"), std::string::npos) << out;
        EXPECT_NE(out.find("Application " + a + " run_scorer: B:"), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("a player failed"), std::string::npos) << out;
    EXPECT_EQ(kill_leftovers(how.tag, 1000), "") << "left running";
    EXPECT_FALSE(ipc_left_behind());
    std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    SessionScript, StoppedAfterTheManager,
    ::testing::Values(AfterCase{"WhetherItRanCtrlC", "grep", "^Applications:", "INT", false},
                      AfterCase{"WhetherItRanHangUp", "grep", "^Applications:", "HUP", false},
                      AfterCase{"TheLevelsCtrlC", "awk", "level x periods", "INT", false},
                      AfterCase{"EveryStepAfterItCtrlC", "grep", "^Applications:", "INT", true},
                      AfterCase{"EveryStepAfterItHangUp", "grep", "^Applications:", "HUP", true}),
    [](const ::testing::TestParamInfo<AfterCase> &info) { return std::string(info.param.name); });

// Two sessions started together each build the tree (here a build that takes
// a second, with nothing to rebuild), but never at once: two builds in one
// tree link what the other half wrote. Both then run, one after the other.
TEST(SessionScript, TwoSessionsStartedTogetherBuildOneAfterTheOther) {
    const std::string dir = folder_with_app_list();
    ASSERT_FALSE(dir.empty());
    const std::string builds = dir + "/builds";
    pid_t scripts[2];
    std::string tags[2];
    for (int i = 0; i < 2; i++) {
        Start how;
        how.args = {"-a", "2", "-i", "apps", "20"};
        how.tag = tags[i] = "together-" + std::to_string(i) + "-" + std::to_string(getpid());
        how.env = {shim(dir, "cmake", kSlowCmake), "QOS_TEST_CMAKE_LOG=" + builds, "QOS_TEST_CMAKE_DELAY=1"};
        scripts[i] = start_script(dir, how);
        ASSERT_GE(scripts[i], 0);
    }
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE("session " + std::to_string(i + 1));
        int st = finish_script(scripts[i], 180);
        std::string out = slurp(dir + "/stdout" + tags[i]);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out << slurp(dir + "/stderr" + tags[i]);
        EXPECT_EQ(summary_periods(out, 2), std::vector<int>({20, 20})) << out;
        EXPECT_EQ(kill_leftovers(tags[i]), "") << "left running";
    }
    // Every build's begin is followed by its own end.
    std::vector<std::string> runs = lines_of(slurp(builds));
    EXPECT_EQ(runs.size(), 8u) << slurp(builds);  // configure and build, twice each
    for (size_t i = 0; i + 1 < runs.size(); i += 2) {
        EXPECT_EQ(runs[i].substr(0, 6), "begin ") << slurp(builds);
        EXPECT_EQ(runs[i + 1], "end " + runs[i].substr(6)) << "two builds at once:\n" << slurp(builds);
    }
    EXPECT_FALSE(ipc_left_behind());
    std::system(("rm -rf " + dir).c_str());
}

// A stop before the session began, while the script builds or waits for
// another session, to the script alone (kill PID) or to its group: the
// script ends by that signal at once, nothing of the build runs on, no
// session runs and the session folder stays as it was. Once SIGTERM and
// SIGHUP to the script alone ended it and left the build running, and
// SIGINT to it alone was not acted on: the whole session ran; later the
// script ended while the build still wound down.
struct BeforeCase {
    const char *name;
    int signal;
    bool to_the_group;
    bool while_it_waits;  // for the IPC keys, which the test holds; else while it builds
};

void PrintTo(const BeforeCase &c, std::ostream *os) { *os << c.name; }

class StoppedBeforeTheSession : public ::testing::TestWithParam<BeforeCase> {};

TEST_P(StoppedBeforeTheSession, EndsByTheStopWithNothingLeft) {
    const BeforeCase &c = GetParam();
    const std::string dir = folder_with_app_list();
    ASSERT_FALSE(dir.empty());
    const std::string builds = dir + "/builds";
    const std::string before = session_folder();
    int keys = -1;
    if (c.while_it_waits) {
        keys = open("/tmp/tavo-qos-sysv-keys.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE(keys, 0);
        while (flock(keys, LOCK_EX) != 0) {
        }
    }
    Start how;
    how.tag = std::string("before-") + c.name + "-" + std::to_string(getpid());
    how.env = {shim(dir, "cmake", kSlowCmake), "QOS_TEST_CMAKE_LOG=" + builds,
               std::string("QOS_TEST_CMAKE_DELAY=") + (c.while_it_waits ? "0" : "60")};
    pid_t script = start_script(dir, how);
    ASSERT_GE(script, 0);
    const std::string awaited = c.while_it_waits ? dir + "/stdout" + how.tag : builds;
    const char *sign = c.while_it_waits ? "waiting" : "begin";
    for (int i = 0; i < 1200 && slurp(awaited).find(sign) == std::string::npos; i++) usleep(50000);
    EXPECT_NE(slurp(awaited).find(sign), std::string::npos);
    usleep(200000);
    kill(c.to_the_group ? -script : script, c.signal);

    int st = finish_script(script, 20);
    if (keys >= 0) close(keys);
    std::string said = slurp(dir + "/stdout" + how.tag) + slurp(dir + "/stderr" + how.tag);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.signal)
        << how_it_ended(st)
        << "\n" << said;
    EXPECT_NE(said.find("stopped before the session began"), std::string::npos) << said;
    // Nothing of the build runs once the script has ended.
    EXPECT_EQ(kill_leftovers(how.tag), "") << "left running";
    EXPECT_EQ(session_folder(), before);
    EXPECT_FALSE(ipc_left_behind());
    std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    SessionScript, StoppedBeforeTheSession,
    ::testing::Values(BeforeCase{"BuildingTermToTheScript", SIGTERM, false, false},
                      BeforeCase{"BuildingHangUpToTheScript", SIGHUP, false, false},
                      BeforeCase{"BuildingCtrlCToTheScript", SIGINT, false, false},
                      BeforeCase{"BuildingCtrlC", SIGINT, true, false},
                      BeforeCase{"WaitingCtrlCToTheScript", SIGINT, false, true}),
    [](const ::testing::TestParamInfo<BeforeCase> &info) { return std::string(info.param.name); });

// Writes the files of a last session into build/session/ (and no .last) and
// returns the folder's listing.
std::string a_last_session() {
    const std::string out = kRoot + "/build/session/";
    std::system(("mkdir -p " + out + " && rm -rf " + out + "odata-p* " + out + "decide.log " + out + ".last").c_str());
    for (const char *name : {"odata-p0", "odata-p1", "odata-p2", "decide.log", "tavo_app_list"}) {
        FILE *f = fopen((out + name).c_str(), "w");
        if (f == nullptr) return "";
        fprintf(f, "the last session's %s\n", name);
        fclose(f);
    }
    return session_folder();
}

bool last_left_aside() { return access((kRoot + "/build/session/.last").c_str(), F_OK) == 0; }

// A stop while the script makes the session folder, takes the IPC keys,
// moves the last session's files aside or copies the parameter file, or as
// the private X server starts: once or at every later step, to the group or
// to the script alone. No step is cut short: the script ends by that signal
// ("stopped before the session began") with build/session/ exactly as it
// was. Once the stop killed the move, the script ended with 130 and no word,
// half the files in .last, and the next run deleted them. A script killed
// outright in the middle of the moves (SIGKILL) leaves them half done: the
// next run (here one the manager refuses) puts every file back.
struct MoveCase {
    const char *name;
    const char *command;  // the step's command
    const char *at;       // what its arguments hold
    int signal;
    bool to_the_script;  // else to its group
    bool every_step;     // the stop lands at every later step too
    bool headless;
};

void PrintTo(const MoveCase &c, std::ostream *os) { *os << c.name; }

class StoppedWhileTheLastSessionIsMovedAside : public ::testing::TestWithParam<MoveCase> {};

TEST_P(StoppedWhileTheLastSessionIsMovedAside, LosesNoFile) {
    const MoveCase &c = GetParam();
    const std::string dir = folder_with_app_list();
    ASSERT_FALSE(dir.empty());
    const std::string before = a_last_session();
    ASSERT_FALSE(before.empty());
    Start how;
    how.args = {"-a", "2", "-i", "apps", "20"};
    how.headless = c.headless;
    how.tag = std::string("moves-") + c.name + "-" + std::to_string(getpid());
    how.env = {shim(dir, c.command, kStopShim), std::string("QOS_TEST_STOP_AT=") + c.at,
               std::string("QOS_TEST_STOP=") + std::to_string(c.signal)};
    if (c.to_the_script) how.env.push_back("QOS_TEST_STOP_TO_THE_SCRIPT=1");
    if (c.every_step) {
        ASSERT_TRUE(write_file(dir + "/every_step.sh", kStopAtEveryStep));
        how.env.push_back("QOS_TEST_STOP_EVERY_STEP=" + dir + "/every_step.sh");
    }
    pid_t script = start_script(dir, how);
    ASSERT_GE(script, 0);
    int st = finish_script(script, 120);
    std::string said = slurp(dir + "/stdout" + how.tag) + slurp(dir + "/stderr" + how.tag);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.signal) << how_it_ended(st) << "\n" << said;
    EXPECT_EQ(kill_leftovers(how.tag, 1000), "") << "left running";
    EXPECT_EQ(said.find("waiting"), std::string::npos) << "the keys were free\n" << said;
    if (c.signal != SIGKILL) {
        EXPECT_NE(said.find("stopped before the session began"), std::string::npos) << said;
        EXPECT_EQ(said.find("cannot"), std::string::npos) << said;
    } else {
        Start next;
        next.args = {"-x"};
        next.tag = how.tag + "-next";
        int next_st = finish_script(start_script(dir, next), 120);
        said = slurp(dir + "/stdout" + next.tag) + slurp(dir + "/stderr" + next.tag);
        EXPECT_TRUE(WIFEXITED(next_st) && WEXITSTATUS(next_st) == 255) << how_it_ended(next_st) << "\n" << said;
        EXPECT_EQ(kill_leftovers(next.tag), "") << "left running";
    }
    EXPECT_EQ(session_folder(), before);
    EXPECT_FALSE(last_left_aside());
    EXPECT_FALSE(ipc_left_behind());
    std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    SessionScript, StoppedWhileTheLastSessionIsMovedAside,
    ::testing::Values(MoveCase{"MakingTheFolderCtrlC", "mkdir", "-p /", SIGINT, false, false, false},
                      MoveCase{"TakingTheKeysHangUp", "flock", "-n 9", SIGHUP, false, false, false},
                      MoveCase{"FirstMoveTermToTheScript", "mv", "session/odata-p0 ", SIGTERM, true, false, false},
                      MoveCase{"SecondMoveCtrlC", "mv", "session/odata-p1 ", SIGINT, false, false, false},
                      MoveCase{"LogMoveHangUp", "mv", "session/decide.log ", SIGHUP, false, false, false},
                      MoveCase{"ParameterFileCopyCtrlC", "cp", "session/tavo_app_list", SIGINT, false, false, false},
                      MoveCase{"EveryStepFromTheFirstMoveCtrlC", "mv", "session/odata-p0 ", SIGINT, false, true, false},
                      MoveCase{"EveryStepFromTheFirstMoveHangUp", "mv", "session/odata-p0 ", SIGHUP, false, true, false},
                      MoveCase{"ThenHangUpsToTheGroup", "mv", "session/odata-p1 ", SIGHUP, true, true, false},
                      MoveCase{"XServerStartingCtrlC", "setsid", "Xvfb", SIGINT, false, false, true},
                      MoveCase{"KilledAtTheSecondMove", "mv", "session/odata-p1 ", SIGKILL, true, false, false}),
    [](const ::testing::TestParamInfo<MoveCase> &info) { return std::string(info.param.name); });

// A stop the instant the script says it starts the manager (the line
// "session: decide ..."), to its group or to the script alone, with the
// current display or a private server: the session is stopped at once. The
// script ends by that signal, either with the summary of the few periods
// run or, when the manager had not yet accepted the session, saying so with
// build/session/ exactly as it was. Once the stop was passed on while the
// step still ignored it, and the whole run of 110 periods ran first.
struct ManagerStartCase {
    const char *name;
    int signal;
    bool to_the_group;
    bool headless;
};

void PrintTo(const ManagerStartCase &c, std::ostream *os) { *os << c.name; }

class StoppedAsTheManagerStarts : public ::testing::TestWithParam<ManagerStartCase> {};

TEST_P(StoppedAsTheManagerStarts, StopsTheSessionAtOnce) {
    const ManagerStartCase &c = GetParam();
    const std::string dir = folder_with_app_list();
    ASSERT_FALSE(dir.empty());
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string before = a_last_session();
        ASSERT_FALSE(before.empty());
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        Start how;
        how.headless = c.headless;
        how.tag = std::string("manager-start-") + c.name + "-" + std::to_string(getpid());
        how.output_fd = pipe_fds[1];
        pid_t script = start_script(dir, how);
        ASSERT_GE(script, 0);
        close(pipe_fds[1]);
        // The script's output, read as it comes; the stop goes out the
        // moment the line is complete.
        std::string out;
        bool sent = false;
        char buf[4096];
        for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) {
            out.append(buf, n);
            size_t at = out.find("session: decide ");
            if (!sent && at != std::string::npos && out.find('\n', at) != std::string::npos) {
                kill(c.to_the_group ? -script : script, c.signal);
                sent = true;
            }
        }
        close(pipe_fds[0]);
        int st = finish_script(script, 60);
        std::string err = slurp(dir + "/stderr" + how.tag);
        EXPECT_TRUE(sent) << out << err;
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.signal) << how_it_ended(st) << "\n" << out << err;
        if (out.find("Session summary") != std::string::npos) {
            for (int app = 0; app < 2; app++)
                EXPECT_LT(read_record_file(kRoot + "/build/session/odata-p" + std::to_string(app)).size(), 110u)
                    << "the session was stopped as it began\n" << out;
        } else {
            EXPECT_NE(err.find("stopped before the session began"), std::string::npos) << out << err;
            EXPECT_EQ(session_folder(), before);
        }
        EXPECT_FALSE(last_left_aside());
        EXPECT_EQ(kill_leftovers(how.tag, 1000), "") << "left running";
        EXPECT_FALSE(ipc_left_behind());
        if (HasFailure()) break;
    }
    std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    SessionScript, StoppedAsTheManagerStarts,
    ::testing::Values(ManagerStartCase{"CtrlC", SIGINT, true, false},
                      ManagerStartCase{"TermToTheScript", SIGTERM, false, false},
                      ManagerStartCase{"CtrlCToTheScriptHeadless", SIGINT, false, true},
                      ManagerStartCase{"HangUpHeadless", SIGHUP, true, true}),
    [](const ::testing::TestParamInfo<ManagerStartCase> &info) { return std::string(info.param.name); });

// The first command a script runs (whichever of these stand-ins that is)
// does its work, closes its output (so that a `$(...)` around it has read
// all of it and waits for its end), sends Ctrl-C to its process group a
// moment later, outlives it and ends normally: a command that the signal
// reaches as it ends. The script ends by
// SIGINT at once; session.sh runs no session and leaves build/session/ as
// it was. Once the scripts ran a command of their own (`$(dirname "$0")`,
// xdpyinfo) before they took the stops, and bash took the Ctrl-C for one
// that command had handled: the stop was lost, and the session, the set-up
// or the command ran to its end.
const char *const kFirstCommandStops =
    "#!/bin/bash\n"
    "trap '' INT\n"
    "PATH=${PATH#*:} \"${0##*/}\" \"$@\"\n"
    "status=$?\n"
    "exec >&- 2>&-\n"
    "if (set -C; : > \"$QOS_TEST_FIRST\") 2>/dev/null; then sleep 0.1; kill -s INT 0; fi\n"
    "exit $status\n";

struct FirstCase {
    const char *name;
    const char *script;  // under scripts/
    std::vector<std::string> args;
    bool headless;
};

void PrintTo(const FirstCase &c, std::ostream *os) { *os << c.name; }

class StoppedByTheFirstCommand : public ::testing::TestWithParam<FirstCase> {};

TEST_P(StoppedByTheFirstCommand, EndsByTheStop) {
    const FirstCase &c = GetParam();
    const std::string dir = folder_with_app_list();
    ASSERT_FALSE(dir.empty());
    const std::string before = a_last_session();
    ASSERT_FALSE(before.empty());
    Start how;
    how.script = kRoot + "/scripts/" + c.script;
    how.args = c.args;
    how.headless = c.headless;
    how.tag = std::string("first-") + c.name + "-" + std::to_string(getpid());
    std::string path;
    for (const char *command : {"dirname", "mkdir", "mktemp", "mkfifo", "xdpyinfo"}) path = shim(dir, command, kFirstCommandStops);
    how.env = {path, "QOS_TEST_FIRST=" + dir + "/first"};
    pid_t script = start_script(dir, how);
    ASSERT_GE(script, 0);
    int st = finish_script(script, 60);
    std::string said = slurp(dir + "/stdout" + how.tag) + slurp(dir + "/stderr" + how.tag);
    EXPECT_EQ(access((dir + "/first").c_str(), F_OK), 0) << "a stand-in ran";
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << how_it_ended(st) << "\n" << said;
    if (std::string(c.script) == "session.sh") {
        EXPECT_NE(said.find("stopped before the session began"), std::string::npos) << said;
        EXPECT_EQ(session_folder(), before);
        EXPECT_FALSE(last_left_aside());
    }
    EXPECT_EQ(kill_leftovers(how.tag, 1000), "") << "left running";
    EXPECT_FALSE(ipc_left_behind());
    std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, StoppedByTheFirstCommand,
    ::testing::Values(FirstCase{"Session", "session.sh", {"-a", "2", "-i", "apps", "110"}, false},
                      FirstCase{"SetUp", "setup.sh", {}, false},
                      FirstCase{"WithX", "with-x.sh", {"sleep", "600"}, false},
                      FirstCase{"WithXHeadless", "with-x.sh", {"sleep", "600"}, true}),
    [](const ::testing::TestParamInfo<FirstCase> &info) { return std::string(info.param.name); });

// A reader of the output that is gone before the session begins (`session.sh
// | head -2`), with something to rebuild: the real cmake and ninja write
// their progress into the pipe, the session runs and keeps its files, and
// the script ends 0 with nothing of the build left running. Once the script
// died of SIGPIPE at its first line, with every file of the last session
// left in .last; later the build tool died of it (cmake starts it with
// SIGPIPE at its default) and no session ran.
TEST(SessionScript, AReaderGoneBeforeTheSessionStrandsNothing) {
    const std::string dir = folder_with_app_list();
    ASSERT_FALSE(dir.empty());
    const std::string scorer = kRoot + "/build/bin/run_scorer";
    ASSERT_EQ(unlink(scorer.c_str()), 0) << "the build has something to relink";
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    Start how;
    how.args = {"-a", "2", "-i", "apps", "20"};
    how.tag = "reader-gone-" + std::to_string(getpid());
    how.output_fd = pipe_fds[1];
    close(pipe_fds[0]);
    pid_t script = start_script(dir, how);
    ASSERT_GE(script, 0);
    close(pipe_fds[1]);
    int st = finish_script(script, 300);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << how_it_ended(st) << "\n" << slurp(dir + "/stderr" + how.tag);
    EXPECT_EQ(access(scorer.c_str(), X_OK), 0) << "the build ran to its end";
    for (int app = 0; app < 2; app++)
        EXPECT_EQ(read_record_file(kRoot + "/build/session/odata-p" + std::to_string(app)).size(), 20u);
    EXPECT_NE(slurp(kLog).find("Session summary"), std::string::npos);
    EXPECT_FALSE(last_left_aside());
    EXPECT_EQ(kill_leftovers(how.tag), "") << "left running";
    EXPECT_FALSE(ipc_left_behind());
    std::system(("rm -rf " + dir).c_str());
}

// A first run by a user who is not root, with a package missing: sudo asks
// for the password on the terminal, as it does (stand-ins for id, dpkg-query
// and sudo, which asks once and then only notes what it was asked to run).
// Once set-up ran without the terminal and sudo could not ask: the session
// ended with its failure.
TEST(SessionScript, SudoCanAskForThePassword) {
    const std::string dir = folder_with_app_list();
    ASSERT_FALSE(dir.empty());
    const std::string asked = dir + "/sudo_asked";
    shim(dir, "id", "#!/bin/bash\nif [ \"$*\" = -u ]; then echo 1000; else PATH=${PATH#*:} exec id \"$@\"; fi\n");
    shim(dir, "dpkg-query", "#!/bin/bash\n[ \"${@: -1}\" != time ] || exit 1\nPATH=${PATH#*:} exec dpkg-query \"$@\"\n");
    Start how;
    how.args = {"-x"};  // refused by the manager once set-up is done
    how.tag = "sudo-" + std::to_string(getpid());
    how.env = {shim(dir, "sudo",
                    "#!/bin/bash\n"
                    "if [ ! -e \"$QOS_TEST_SUDO_LOG\" ]; then\n"
                    "  if ! { exec 3<>/dev/tty; } 2>/dev/null; then\n"
                    "    echo 'sudo: a terminal is required to read the password' >&2; exit 1\n"
                    "  fi\n"
                    "  printf '[sudo] password for tester: ' >&3\n"
                    "  read -r pw <&3 || exit 1\n"
                    "  echo \"password: $pw\" > \"$QOS_TEST_SUDO_LOG\"\n"
                    "fi\n"
                    "echo \"ran: $*\" >> \"$QOS_TEST_SUDO_LOG\"\n"),
               "QOS_TEST_SUDO_LOG=" + asked};
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    how.terminal = ptsname(master);
    pid_t script = start_script(dir, how);
    ASSERT_GE(script, 0);
    // Reads the terminal until the prompt or the script's end, then answers.
    std::string seen;
    int st = 0;
    bool ended = false;
    for (int i = 0; i < 1200 && seen.find("password for tester") == std::string::npos && !ended; i++) {
        char buf[256];
        ssize_t n;
        fcntl(master, F_SETFL, O_NONBLOCK);
        while ((n = read(master, buf, sizeof buf)) > 0) seen.append(buf, n);
        ended = waitpid(script, &st, WNOHANG) == script;
        if (!ended) usleep(50000);
    }
    EXPECT_NE(seen.find("[sudo] password for tester: "), std::string::npos) << seen << slurp(dir + "/stdout" + how.tag);
    if (!ended) {
        ASSERT_EQ(write(master, "secret\n", 7), 7);
        // The terminal is read on, so that no write to it blocks.
        for (int i = 0; i < 2400 && !ended; i++) {
            char buf[256];
            while (read(master, buf, sizeof buf) > 0) {
            }
            ended = waitpid(script, &st, WNOHANG) == script;
            if (!ended) usleep(50000);
        }
        if (!ended) st = finish_script(script, 1);
    }
    close(master);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 255)
        << how_it_ended(st) << " (255: set-up was done and the manager refused -x)\n" << seen;
    std::string log = slurp(asked);
    EXPECT_NE(log.find("password: secret\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ran: apt-get update -qq\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ran: apt-get install -y -qq --no-install-recommends time\n"), std::string::npos) << log;
    EXPECT_EQ(kill_leftovers(how.tag, 1000), "") << "left running";
    std::system(("rm -rf " + dir).c_str());
}

// A session stopped before its first period ended recorded nothing: each
// application's score line gives run_scorer's own words for it. Once the
// line ended after "run_scorer: ", the scorer's message lost.
TEST(SessionScript, AStopBeforeTheFirstPeriodIsScoredInTheScorersWords) {
    const std::string dir = folder_with_app_list();
    ASSERT_FALSE(dir.empty());
    // Periods of 10 s: the stop comes long before the first ends.
    std::string list = kAppList;
    for (size_t at; (at = list.find(" 50000\n")) != std::string::npos;) list.replace(at, 7, " 10000000\n");
    ASSERT_TRUE(write_file(dir + "/apps", list.c_str()));
    unlink(kLog.c_str());
    pid_t script = start_script(dir);
    ASSERT_GE(script, 0);
    ASSERT_TRUE(wait_for_begin(script)) << slurp(dir + "/stdout") << slurp(kLog);
    kill(-script, SIGINT);
    int st = finish_script(script, 60);
    std::string out = slurp(dir + "/stdout");
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << how_it_ended(st) << "\n" << out;
    for (int app = 1; app <= 2; app++)
        EXPECT_NE(out.find("Application " + std::to_string(app) + " levels (level x periods): none recorded\n"),
                  std::string::npos)
            << out;
    for (int app = 1; app <= 2; app++)
        EXPECT_NE(out.find("Application " + std::to_string(app) + " run_scorer: no run records in " + kRoot +
                           "/build/session/odata-p" + std::to_string(app - 1) + "\n"),
                  std::string::npos)
            << out;
    EXPECT_FALSE(ipc_left_behind());
    std::system(("rm -rf " + dir).c_str());
}

// A session started as nohup starts it, with SIGHUP ignored, keeps it
// ignored, the manager and its players alike: a closed terminal (SIGHUP to
// the group, twice) no longer stops it, while Ctrl-C still does.
TEST(SessionScript, UnderNohupAHangUpLeavesTheSessionRunning) {
    const std::string dir = folder_with_app_list();
    ASSERT_FALSE(dir.empty());
    for (bool then_ctrl_c : {false, true}) {
        SCOPED_TRACE(then_ctrl_c ? "hang-ups, then Ctrl-C" : "hang-ups");
        unlink(kLog.c_str());
        Start how;
        how.args = {"-a", "2", "-i", "apps", then_ctrl_c ? "110" : "40"};
        how.tag = "nohup-" + std::to_string(getpid());
        how.hangup_ignored = true;
        pid_t script = start_script(dir, how);
        ASSERT_GE(script, 0);
        ASSERT_TRUE(wait_for_begin(script)) << slurp(dir + "/stdout" + how.tag) << slurp(kLog);
        for (int i = 0; i < 2; i++) {
            usleep(500000);
            kill(-script, SIGHUP);
        }
        if (then_ctrl_c) {
            usleep(500000);
            kill(-script, SIGINT);
        }
        int st = finish_script(script, 60);
        std::string out = slurp(dir + "/stdout" + how.tag), log = slurp(kLog);
        EXPECT_TRUE(then_ctrl_c ? WIFSIGNALED(st) && WTERMSIG(st) == SIGINT : WIFEXITED(st) && WEXITSTATUS(st) == 0)
            << how_it_ended(st) << "\n" << out << log;
        EXPECT_EQ(log.find("Stopping the session") != std::string::npos, then_ctrl_c) << log;
        for (int app = 0; app < 2; app++) {
            size_t n = read_record_file(kRoot + "/build/session/odata-p" + std::to_string(app)).size();
            if (then_ctrl_c) {
                EXPECT_GT(n, 0u);
                EXPECT_LT(n, 110u) << "Ctrl-C stopped the session";
            } else {
                EXPECT_EQ(n, 40u) << "the session ran to its end";
            }
        }
        EXPECT_EQ(out.find("a player failed"), std::string::npos) << out;
        EXPECT_EQ(log.find("Hangup"), std::string::npos) << log;
        EXPECT_EQ(kill_leftovers(how.tag), "") << "left running";
        EXPECT_FALSE(ipc_left_behind());
    }
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
