// Supervision of the applications the manager starts: starting them with
// their application numbers, holding their periods until all have finished
// their start-up, reaping them as they end (and marking them gone in the
// segment), and stopping the ones still running at the end.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "manager.h"

// Window placement of started applications (the players' windows are 200x200).
#define WINDOW_X0 10
#define WINDOW_DX 210
#define WINDOW_Y 40

struct app_proc_t {
    pid_t pid;       // 0: not started
    bool running;
    bool stop_sent;  // the manager sent it a signal to end
    bool failed;     // ended non-zero, or by a signal that did not stop it with the session
};
static app_proc_t apps[MAX_APPS];

static void mark_gone(int i)
{
    rdata->application[i].going = 0;
    if (qdata->application[i].current_level != LEVEL_GONE) {
        qdata->application[i].current_level = LEVEL_GONE;
        update_qdata(bdata, qdata);
    }
}

static void reap(bool block, bool mark)
{
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, block ? 0 : WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid <= 0)
            return;
        for (int i = 0; i < MAX_APPS; i++) {
            if (apps[i].pid != pid || !apps[i].running)
                continue;
            apps[i].running = false;
            // The manager's SIGTERM, and the SIGKILL after it, stop the
            // application with the session. So does any stop signal (SIGHUP,
            // SIGINT, SIGTERM) while the session is being stopped: one sent
            // to the whole process group (Ctrl-C, a closed terminal) reaches
            // the applications too, and not always as the signal that reached
            // the manager (a script passes its SIGTERM on while the group
            // gets SIGHUP). Any other signal, those signals outside a stop,
            // or a non-zero status, is a failure.
            int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            bool stopping = apps[i].stop_sent || manager_stop_signal() != 0;
            bool stop_sig = sig == SIGHUP || sig == SIGINT || sig == SIGTERM;
            bool stopped = (stopping && stop_sig) || (apps[i].stop_sent && sig == SIGKILL);
            apps[i].failed = sig != 0 ? !stopped : WEXITSTATUS(status) != 0;
            if (WIFSIGNALED(status))
                printf("Application %d (process %d) killed by signal %d (%s)%s\n", i + 1, (int)pid,
                       sig, strsignal(sig), stopped ? ": stopped with the session" : "");
            else
                printf("Application %d (process %d) ended with status %d\n", i + 1, (int)pid,
                       WEXITSTATUS(status));
            fflush(stdout);
            if (mark && bdata != nullptr)
                mark_gone(i);
        }
    }
}

void apps_reap(bool mark_gone_in_segment)
{
    reap(false, mark_gone_in_segment);
}

bool apps_any_running(void)
{
    for (int i = 0; i < MAX_APPS; i++)
        if (apps[i].running)
            return true;
    return false;
}

void apps_stop_all(void)
{
    for (int i = 0; i < MAX_APPS; i++)
        if (apps[i].running) {
            apps[i].stop_sent = true;
            kill(apps[i].pid, SIGTERM);
        }
    for (int tries = 0; tries < 60 && apps_any_running(); tries++) {
        reap(false, false);
        if (apps_any_running())
            usleep(50000);
    }
    for (int i = 0; i < MAX_APPS; i++)
        if (apps[i].running)
            kill(apps[i].pid, SIGKILL);
    while (apps_any_running())
        reap(true, false);
}

pid_t apps_pid(int i)
{
    return apps[i].running ? apps[i].pid : 0;
}

int apps_failed(void)
{
    int n = 0;
    for (int i = 0; i < MAX_APPS; i++)
        n += apps[i].failed ? 1 : 0;
    return n;
}

bool apps_start(int i, char **program, int nwords, const char *run_seconds)
{
    std::vector<std::string> words(program, program + nwords);
    words.push_back(std::to_string(WINDOW_X0 + WINDOW_DX * i));
    words.push_back(std::to_string(WINDOW_Y));
    words.push_back("--");
    words.push_back("-p");
    words.push_back(std::to_string(i));
    if (run_seconds != nullptr) {
        words.push_back("-t");
        words.push_back(run_seconds);
    }
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);

    int go[2], err[2];
    if (pipe2(go, O_CLOEXEC) != 0) {
        perror("decide: pipe");
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        perror("decide: pipe");
        close(go[0]);
        close(go[1]);
        return false;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        perror("decide: fork");
        close(go[0]);
        close(go[1]);
        close(err[0]);
        close(err[1]);
        return false;
    }
    if (pid == 0) {
        close(go[1]);
        close(err[0]);
        char c;
        while (read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        execvp(argv[0], argv.data());
        int e = errno;
        ssize_t w = write(err[1], &e, sizeof e);
        (void)w;
        _exit(127);
    }
    close(go[0]);
    close(err[1]);
    // An application started by hand may have taken the slot since the
    // segment was made: it keeps it, and the session does not begin.
    int holder = 0;
    if (!qos_claim_slot(i, pid, &holder)) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(go[1]);
        close(err[0]);
        fprintf(stderr, "decide: the slot of application %d is held by process %d, which still "
                "runs\n", i + 1, holder);
        return false;
    }
    apps[i].pid = pid;
    apps[i].running = true;
    close(go[1]);  // the child may run now
    int e = 0;
    ssize_t n;
    while ((n = read(err[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(err[0]);
    if (n > 0) {
        fprintf(stderr, "decide: cannot start %s: %s\n", argv[0], strerror(e));
        return false;
    }
    return true;
}

void apps_expect_ready(void)
{
    for (int i = 0; i < bdata->num_apps && i < MAX_APPS; i++)
        rdata->application[i].psinfo = START_WAIT;
}

bool apps_wait_ready(double timeout_ms, volatile sig_atomic_t *stop)
{
    double until = now_ms() + timeout_ms;
    for (;;) {
        reap(false, true);
        bool waiting = false, all_ready = true;
        for (int i = 0; i < MAX_APPS; i++) {
            if (apps[i].pid == 0)
                continue;
            bool ready = rdata->application[i].psinfo == START_READY;
            waiting = waiting || (apps[i].running && !ready);
            all_ready = all_ready && apps[i].running && ready;
        }
        if (!waiting || *stop)
            return all_ready && !*stop;
        if (now_ms() >= until) {
            for (int i = 0; i < MAX_APPS; i++)
                if (apps[i].running && rdata->application[i].psinfo != START_READY)
                    printf("Application %d is not ready after %.0f s; the session begins "
                           "without waiting for it\n", i + 1, timeout_ms / 1000.0);
            return false;
        }
        usleep(2000);
    }
}

int apps_release_ready(void)
{
    int released = 0;
    for (int i = 0; i < MAX_APPS; i++) {
        if (rdata->application[i].psinfo != START_READY)
            continue;
        rdata->application[i].psinfo = START_GO;
        struct sembuf go = {(unsigned short)i, 1, 0};
        if (semop(deadline_sem, &go, 1) != 0)
            manager_fail("cannot start the periods of application %d: %s", i + 1, strerror(errno));
        released++;
    }
    return released;
}
