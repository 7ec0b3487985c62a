// dbMutex: the lock of one database. Every export that changes the
// database, or reads what only the lock keeps still (the page pool), holds
// it exclusively for the whole call; it is re-entrant for its owner and
// released by scope guards (dbCriticalSection). The read paths that touch
// nothing but committed state and the mapped file hold it shared
// (dbSharedSection), so that readers on several threads run at once while
// every change waits for them, and they for it.
//
// The owner of the exclusive hold is known, so that a shared hold asked for
// under it is served by it (a thread never waits for itself), and so that
// the storage manager can assert that no other thread is inside it while a
// caller works on it (heldByOtherThread).
#pragma once

#include <atomic>
#include <shared_mutex>
#include <thread>

#include "base/error.h"
#include "base/threadsafety.h"

class dbCapability("mutex") dbMutex {
public:
    void lock() dbAcquire() {
        std::thread::id me = std::this_thread::get_id();
        if (owner.load(std::memory_order_relaxed) == me) {
            depth++;
            return;
        }
        m.lock();
        owner.store(me, std::memory_order_relaxed);
        depth = 1;
    }
    void unlock() dbRelease() {
        if (--depth == 0) {
            owner.store(std::thread::id(), std::memory_order_relaxed);
            m.unlock();
        }
    }
    // A shared hold; false when the caller holds the lock exclusively
    // already, which serves instead (then unlockShared releases nothing).
    bool lockShared() dbAcquireShared() {
        if (owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) return false;
        m.lock_shared();
        return true;
    }
    void unlockShared(bool taken) dbReleaseShared() {
        if (taken) m.unlock_shared();
    }
    // True when a thread other than the caller holds the lock exclusively.
    bool heldByOtherThread() const {
        std::thread::id holder = owner.load(std::memory_order_relaxed);
        return holder != std::thread::id() && holder != std::this_thread::get_id();
    }

private:
    std::shared_mutex m;
    // The thread of the exclusive hold: only that thread stores its own id
    // here, so a thread that reads its own id holds the lock.
    std::atomic<std::thread::id> owner{};
    unsigned depth = 0;  // touched by the owner only
};
