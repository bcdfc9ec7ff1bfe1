// scripts/session.sh stopped from its terminal. Ctrl-C sends SIGINT to the
// terminal's whole foreground process group: the script, every process
// between it and the manager, the manager and the players. The test runs the
// script (which builds and uses the build/ tree, as a user does) in a process
// group of its own, sends SIGINT to that group in the middle of the session
// and checks what the user sees: the summary and the scores of what was
// recorded, the manager's status, nothing left running, no IPC object left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// Starts the script in `dir` as a terminal starts a job: in a session (and
// process group) of its own, with the signals a shell leaves at their
// defaults; its output goes to `dir`/stdout<tag> and stderr<tag>.
pid_t start_script(const std::string &dir, const std::string &tag = "") {
    pid_t script = fork();
    if (script == 0) {
        setsid();
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (chdir(dir.c_str()) != 0) _exit(126);
        if (!freopen(("stdout" + tag).c_str(), "w", stdout) ||
            !freopen(("stderr" + tag).c_str(), "w", stderr))
            _exit(126);
        std::string path = kRoot + "/scripts/session.sh";
        execl("/bin/bash", "bash", path.c_str(), "-a", "2", "-i", "apps", "110", (char *)nullptr);
        _exit(127);
    }
    return script;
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

TEST(SessionScript, CtrlCStopsTheSessionWithItsSummary) {
    const std::string dir = folder_with_app_list();
    ASSERT_FALSE(dir.empty());
    unlink(kLog.c_str());

    pid_t script = start_script(dir);
    ASSERT_GE(script, 0);
    ASSERT_TRUE(wait_for_begin(script)) << slurp(dir + "/stdout") << slurp(dir + "/stderr") << slurp(kLog);
    usleep(1500000);  // about 30 of the 110 periods
    ASSERT_EQ(kill(-script, SIGINT), 0);

    int st = finish_script(script, 60);
    usleep(200000);
    EXPECT_EQ(kill(-script, 0), -1) << "a process of the session still runs";
    kill(-script, SIGKILL);

    std::string out = slurp(dir + "/stdout"), log = slurp(kLog);
    EXPECT_TRUE(WIFEXITED(st)) << "the script died of signal " << WTERMSIG(st) << "\n" << out;
    if (WIFEXITED(st)) {
        EXPECT_EQ(WEXITSTATUS(st), 0) << out << log;
    }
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

}  // namespace
