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

TEST(SessionScript, CtrlCStopsTheSessionWithItsSummary) {
    char tmpl[] = "/tmp/qos_session_script_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        FILE *f = fopen((dir + "/apps").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(kAppList, f);
        fclose(f);
    }
    unlink(kLog.c_str());

    pid_t script = fork();
    ASSERT_GE(script, 0);
    if (script == 0) {
        // A new session, as a terminal's job is a group of its own; the
        // signals a terminal's shell leaves at their defaults.
        setsid();
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (chdir(dir.c_str()) != 0) _exit(126);
        if (!freopen("stdout", "w", stdout) || !freopen("stderr", "w", stderr)) _exit(126);
        std::string path = kRoot + "/scripts/session.sh";
        execl("/bin/bash", "bash", path.c_str(), "-a", "2", "-i", "apps", "110", (char *)nullptr);
        _exit(127);
    }

    // The script first builds the tree; the session begins once both
    // players are ready.
    bool begun = false;
    for (int i = 0; i < 6000 && !begun; i++) {
        begun = slurp(kLog).find("Session begins") != std::string::npos;
        if (!begun) usleep(50000);
        if (waitpid(script, nullptr, WNOHANG) == script) break;
    }
    ASSERT_TRUE(begun) << slurp(dir + "/stdout") << slurp(dir + "/stderr") << slurp(kLog);
    usleep(1500000);  // about 30 of the 110 periods
    ASSERT_EQ(kill(-script, SIGINT), 0);

    int st = 0;
    pid_t done = 0;
    for (int i = 0; i < 1200 && done != script; i++) {
        done = waitpid(script, &st, WNOHANG);
        if (done != script) usleep(50000);
    }
    if (done != script) {
        kill(-script, SIGKILL);
        waitpid(script, &st, 0);
        ADD_FAILURE() << "the script did not end within 60 s of the SIGINT";
    }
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
    for (int app = 1; app <= 2; app++) {
        SCOPED_TRACE("application " + std::to_string(app));
        std::string summary = "\nApplication " + std::to_string(app) + ": ";
        size_t at = out.find(summary);
        ASSERT_NE(at, std::string::npos) << out;
        int periods = 0;
        sscanf(out.c_str() + at + 1, "Application %*d: %d periods", &periods);
        EXPECT_GT(periods, 0);
        EXPECT_LT(periods, 110) << "the session was stopped early";
        EXPECT_NE(out.find("Application " + std::to_string(app) + " run_scorer: B:"), std::string::npos)
            << out;
    }
    EXPECT_EQ(out.find("a player failed"), std::string::npos) << out;
    EXPECT_FALSE(ipc_left_behind());
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
