// Test fixture for anything that uses the system's fixed System V keys.
//
// IpcGuard takes a machine-wide file lock, so tests from different processes
// or build trees never share the keys at the same time, and removes every
// object under the keys both before the test (leftovers of a crashed run) and
// after it (even when the test failed).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

namespace ipc_guard {

constexpr key_t kShmKey = 0x7777;
constexpr key_t kDeadlineSemKey = 0x7373;
constexpr key_t kMissSemKey = 0x3737;

// Removes whatever exists under the three keys. Returns how many objects were removed.
inline int remove_all() {
    int removed = 0;
    int id = shmget(kShmKey, 0, 0);
    if (id >= 0 && shmctl(id, IPC_RMID, nullptr) == 0) removed++;
    for (key_t k : {kDeadlineSemKey, kMissSemKey}) {
        id = semget(k, 0, 0);
        if (id >= 0 && semctl(id, 0, IPC_RMID) == 0) removed++;
    }
    return removed;
}

// True when any object still exists under one of the keys.
inline bool any_left() {
    return shmget(kShmKey, 0, 0) >= 0 || semget(kDeadlineSemKey, 0, 0) >= 0 ||
           semget(kMissSemKey, 0, 0) >= 0;
}

class IpcGuard {
public:
    IpcGuard() {
        fd_ = open("/tmp/tavo-qos-sysv-keys.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            while (flock(fd_, LOCK_EX) != 0) {
            }
        }
        remove_all();
    }
    ~IpcGuard() {
        remove_all();
        if (fd_ >= 0) close(fd_);
    }
    IpcGuard(const IpcGuard &) = delete;
    IpcGuard &operator=(const IpcGuard &) = delete;

private:
    int fd_ = -1;
};

}  // namespace ipc_guard
