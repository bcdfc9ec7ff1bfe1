// Thin wrappers over System V semaphores: P, V, read the value, remove a set.
// Every failure they do not tolerate ends the process through terminate.
#include <cerrno>
#include <sys/ipc.h>
#include <sys/sem.h>

#include "qos.h"

int sem_wait(int semid, int semnum)
{
    struct sembuf op;
    op.sem_num = (unsigned short)semnum;
    op.sem_op = -1;
    op.sem_flg = 0;
    // A signal handler that runs during the wait (in the runtime, the very
    // SIGALRM that posts this semaphore) interrupts it: wait again.
    while (semop(semid, &op, 1) == -1) {
        if (errno != EINTR)
            terminate("error calling semop", "sem_wait");
    }
    return 0;
}

int sem_check(int semid, int semnum)
{
    int value = semctl(semid, semnum, GETVAL);
    if (value == -1)
        terminate("error calling semctl", "sem_check");
    return value;
}

int sem_put(int semid, int semnum)
{
    struct sembuf op;
    op.sem_num = (unsigned short)semnum;
    op.sem_op = 1;
    op.sem_flg = 0;
    if (semop(semid, &op, 1) == -1)
        terminate("error calling semop", "sem_put");
    return 0;
}

int sem_delete(int semid)
{
    int result = semctl(semid, 0, IPC_RMID);
    if (result == -1 && errno != EINVAL)
        terminate("error calling semctl", "sem_delete");
    return result;
}
