// The manager's IPC objects: the shared segment and both semaphore sets under
// the fixed keys, from the removal of an earlier session's leftovers through
// creation to their removal at the end of the session.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "manager.h"

// The segment is checked before anything is removed, because its attach count is the only sign
// here of a live session; semaphore sets carry no such count.
void ipc_remove_leftovers(void)
{
    // Size 0 without IPC_CREAT only looks the key up: it finds a segment of whatever size, and
    // gives -1 when there is none.
    int id = shmget(SHARED_DATA_KEY, 0, 0);
    if (id >= 0) {
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch > 0) {
            fprintf(stderr,
                    "decide: the shared segment (key 0x%x) is attached by %lu process(es): "
                    "another session is still running; end its processes first\n",
                    SHARED_DATA_KEY, (unsigned long)ds.shm_nattch);
            exit(1);
        }
        if (shmctl(id, IPC_RMID, nullptr) == 0)
            fprintf(stderr, "decide: removed the shared segment (key 0x%x) left by an earlier session\n",
                    SHARED_DATA_KEY);
    }
    const struct {
        key_t key;
        const char *what;
    } sets[] = {{DEADLINE_SEM_KEY, "deadline semaphores"}, {MISS_SEM_KEY, "miss semaphore"}};
    for (const auto &s : sets) {
        id = semget(s.key, 0, 0);
        if (id >= 0 && semctl(id, 0, IPC_RMID) == 0)
            fprintf(stderr, "decide: removed the %s (key 0x%x) left by an earlier session\n", s.what,
                    s.key);
    }
}

// Call it straight after the failing call, while errno is still that call's; its false lets
// ipc_create report and return in one statement.
static bool ipc_failed(const char *what)
{
    fprintf(stderr, "decide: %s: %s\n", what, strerror(errno));
    return false;
}

bool ipc_create(void)
{
    // IPC_EXCL makes an existing key an error (EEXIST), so the manager never joins objects it did
    // not create.
    shmid = shmget(SHARED_DATA_KEY, sizeof(shared_data_t), IPC_CREAT | IPC_EXCL | SHARED_DATA_MODE);
    if (shmid == -1)
        return ipc_failed("cannot create the shared segment");
    void *seg = shmat(shmid, nullptr, 0);
    if (seg == (void *)-1)
        return ipc_failed("cannot attach the shared segment");
    // Set before the semaphores are made, so that after a later failure ipc_remove can still
    // detach the segment.
    qos_set_pointers((shared_data_t *)seg);
    deadline_sem = semget(DEADLINE_SEM_KEY, DEADLINE_SEMS, IPC_CREAT | IPC_EXCL | SEM_MODE);
    if (deadline_sem == -1)
        return ipc_failed("cannot create the deadline semaphores");
    miss_sem = semget(MISS_SEM_KEY, MISS_SEMS, IPC_CREAT | IPC_EXCL | SEM_MODE);
    if (miss_sem == -1)
        return ipc_failed("cannot create the miss semaphore");
    // SETALL reads one value per semaphore of the set, so this array serves both sets only while
    // MISS_SEMS does not exceed DEADLINE_SEMS.
    unsigned short zeros[DEADLINE_SEMS] = {0};
    if (semctl(deadline_sem, 0, SETALL, zeros) == -1 || semctl(miss_sem, 0, SETALL, zeros) == -1)
        return ipc_failed("cannot clear the semaphores");
    return true;
}

// Removes one semaphore set; one that is already gone is passed over.
static void remove_sem_set(int *id, const char *name)
{
    if (*id == -1)
        return;
    // EINVAL and EIDRM mean the set no longer exists. The id is cleared whatever the outcome, so a
    // second call does nothing.
    if (semctl(*id, 0, IPC_RMID) == -1 && errno != EINVAL && errno != EIDRM)
        fprintf(stderr, "decide: cannot remove the %s: %s\n", name, strerror(errno));
    *id = -1;
}

void ipc_remove(void)
{
    if (shared_data != nullptr)
        shmdt(shared_data);
    qos_set_pointers(nullptr);
    remove_sem_set(&miss_sem, "miss semaphore");
    remove_sem_set(&deadline_sem, "deadline semaphores");
    // A segment that other processes still have attached is only marked here; the kernel frees it
    // at the last detach.
    if (shmid != -1 && shmctl(shmid, IPC_RMID, nullptr) == -1 && errno != EINVAL && errno != EIDRM)
        fprintf(stderr, "decide: cannot remove the shared segment: %s\n", strerror(errno));
    shmid = -1;
}
