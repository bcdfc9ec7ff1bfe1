// Process utilities: CPU time of an application (through the nanosecond
// reader of proc_cpu), the CPU share used between two samples, who holds an
// application's runtime slot, and terminate with qos_exit, the way out of a
// QoS process.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <unistd.h>

#include "proc_cpu.h"
#include "qos.h"

double get_used_secs(int proc)
{
    int64_t ns = proc_cpu_ns(rdata->application[proc].rpid);
    return ns < 0 ? -1.0 : (double)ns / 1e9;
}

// CPU share used between the previous sample (*last_secs, *last) and now;
// 0.0, leaving the sample as it was, when the process cannot be read.
static double sample(int proc, double *last_secs, qos_timeval_t *last)
{
    struct timeval endtime;
    gettimeofday(&endtime, nullptr);
    double used_secs = get_used_secs(proc);
    if (used_secs == -1.0)
        return 0.0;
    double used = used_secs - *last_secs;
    double wall = (double)((int32_t)endtime.tv_sec - last->tv_sec) +
                  (double)((int32_t)endtime.tv_usec - last->tv_usec) / 1000000.0;
    double result = proc_cpu_share((int64_t)(used * 1e9), (int64_t)(wall * 1e9));
    last->tv_sec = (int32_t)endtime.tv_sec;
    last->tv_usec = (int32_t)endtime.tv_usec;
    *last_secs = used_secs;
    return result;
}

#ifdef QOS_ADAPTIVE_BUILD
double profile(int proc)
{
    runtime_application_data *slot = &rdata->application[proc];
    double last_secs = slot->last_secs;
    qos_timeval_t last = slot->last_time;
    double result = sample(proc, &last_secs, &last);
    slot->last_secs = last_secs;
    slot->last_time = last;
    return result;
}
#else
double profile(int proc, profile_t *prof)
{
    double last_secs = prof->last_secs;
    qos_timeval_t last = prof->last_cpu;
    double result = sample(proc, &last_secs, &last);
    prof->last_secs = last_secs;
    prof->last_cpu = last;
    return result;
}
#endif

int open_psinfo(int pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/psinfo", pid);
    int fd = open(path, O_RDONLY);
    if (fd == -1) {
        char text[128];
        snprintf(text, sizeof text, "Unable to open %s", path);
        terminate("open_psinfo", text);
    }
    return fd;
}

// True when process pid runs: it exists and has not ended (a zombie, ended
// and not yet reaped, has ended).
static bool process_runs(int pid)
{
    if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM))
        return false;
    // The state follows the command name, which ends at the line's last ')'.
    char path[64], line[512];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return errno != ENOENT;  // no process file system to tell: it exists
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = '\0';
    const char *end = strrchr(line, ')');
    return end == nullptr || end[1] != ' ' || (end[2] != 'Z' && end[2] != 'X');
}

bool qos_claim_slot(int i, int pid, int *holder)
{
    int32_t *rpid = &rdata->application[i].rpid;
    int32_t seen = __atomic_load_n(rpid, __ATOMIC_SEQ_CST);
    for (;;) {
        if (seen == pid)
            return true;
        if (process_runs(seen)) {
            *holder = seen;
            return false;
        }
        // Another process may take the slot between the test and the
        // exchange: then the exchange fails, and its id is tested in turn.
        if (__atomic_compare_exchange_n(rpid, &seen, (int32_t)pid, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return true;
    }
}

// Removes one semaphore set; a set that is already gone is passed over.
static void remove_sem_set(int id, const char *name)
{
    if (id == -1)
        return;
    if (semctl(id, 0, IPC_RMID) == -1 && errno != EINVAL) {
        printf("[terminate]: error deleting %s\n", name);
        perror("terminate");
    }
}

int (*terminate_cleanup)(int status) = nullptr;

void qos_exit(const char *function, int status)
{
    // A SIGALRM handler may read the segment: none runs from here on.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm, nullptr);
    int (*cleanup)(int) = terminate_cleanup;
    terminate_cleanup = nullptr;  // an ending inside the cleanup does not run it again
    if (cleanup != nullptr)
        status = cleanup(status);
    shmdt(shared_data);
    if (strcmp(function, "main") == 0) {
        remove_sem_set(miss_sem, "miss_sem");
        remove_sem_set(deadline_sem, "deadline_sem");
        if (shared_data != nullptr)
            shmctl(shmid, IPC_RMID, nullptr);
    }
    exit(status);
}

void terminate(const char *function, const char *string)
{
    if (string == nullptr) {
        printf("[%s]: %s\n", function, "Normal termination");
    } else {
        int saved = errno;
        printf("[%s]: %s\n", function, string);
        fflush(stdout);
        errno = saved;
        perror(function);
    }
    qos_exit(function, string == nullptr ? 0 : -1);
}
