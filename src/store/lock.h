// dbMutex: the lock of one database, taken for the whole call by every
// export that touches the file, the object index or the class tables. It is
// re-entrant for its owner and released by scope guards (dbCriticalSection).
//
// In builds with debug checks it knows the thread that holds it, so that
// the storage manager can assert that no other thread is inside it while a
// caller works on it; the release build keeps the plain mutex.
#pragma once

#include <mutex>

#include "base/error.h"
#include "base/threadsafety.h"

#ifdef VILNOR_DEBUG_CHECKS
#include <atomic>
#include <thread>
#endif

class dbCapability("mutex") dbMutex {
public:
    void lock() dbAcquire() {
        m.lock();
#ifdef VILNOR_DEBUG_CHECKS
        if (depth++ == 0) owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
    }
    void unlock() dbRelease() {
#ifdef VILNOR_DEBUG_CHECKS
        if (--depth == 0) owner.store(std::thread::id(), std::memory_order_relaxed);
#endif
        m.unlock();
    }
    // True when a thread other than the caller holds the lock; always false
    // without debug checks, where nobody asks.
    bool heldByOtherThread() const {
#ifdef VILNOR_DEBUG_CHECKS
        std::thread::id holder = owner.load(std::memory_order_relaxed);
        return holder != std::thread::id() && holder != std::this_thread::get_id();
#else
        return false;
#endif
    }

private:
    std::recursive_mutex m;
#ifdef VILNOR_DEBUG_CHECKS
    std::atomic<std::thread::id> owner{};
    unsigned depth = 0;  // touched by the owner only
#endif
};
