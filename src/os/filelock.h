// The lock that keeps processes apart on a database file.
//
// Every file of a database is locked while it is open: exclusively by a
// writer, shared by readers, so that one writer or any number of readers
// hold it at once, in this process or in others. The lock is an flock of the
// open file: it belongs to the open file description, which a forked child
// shares, so a child closing its copy of the descriptor leaves the parent's
// lock in place, and nothing here ever unlocks explicitly. The lock goes
// when the last descriptor of the open file is closed.
//
// An open may wait for a lock that is held elsewhere, as a host waits for
// a busy database: the lock is tried again after short sleeps, growing to
// 20 milliseconds, until it is given or the wait is over.
#pragma once

#include <chrono>

// How long an open waits for a lock; made once per open, so that the files
// of a database made of segments share one deadline.
class dbLockWait {
public:
    // Does not wait.
    dbLockWait() = default;
    explicit dbLockWait(unsigned milliseconds)
        : waits(milliseconds != 0),
          deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)) {}

    bool waiting() const { return waits; }
    std::chrono::steady_clock::time_point until() const { return deadline; }

private:
    bool waits = false;
    std::chrono::steady_clock::time_point deadline{};
};

// Locks the open file fd, shared or exclusive. Returns 0; EBUSY when another
// holder has it and the open does not wait; ETIMEDOUT when the wait ended
// first; or the system's error code.
int dbLockFile(int fd, bool shared, const dbLockWait& wait);
