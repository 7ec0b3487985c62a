// dbMutex: the lock of one database. Every export that changes the
// database, or reads what only the lock keeps still (the page pool), holds
// it exclusively for the whole call; it is re-entrant for its owner and
// released by scope guards (dbCriticalSection). The read paths that touch
// nothing but committed state and the mapped file hold it shared
// (dbSharedSection), so that readers on several threads run at once while
// every change waits for them, and they for it.
//
// Readers must not meet on one cache line, or the line's moves between
// cores cost more than the reads: a shared hold counts itself in one of a
// few counters, each on its own line, picked by the thread. An exclusive
// holder takes the mutex, says so in `writing`, then waits until every
// counter is zero; a reader counts itself, then looks at `writing`, and
// when it is set takes its count back and waits on the mutex. Both sides
// write, then read the other's word, in sequentially consistent order, so
// that at least one of them sees the other.
//
// The owner of the exclusive hold is known, so that a shared hold asked for
// under it is served by it (a thread never waits for itself), and so that
// the storage manager can assert that no other thread is inside it while a
// caller works on it (heldByOtherThread).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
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
        // Readers that wait behind a change get the mutex before the next
        // change, which would otherwise take it again at once.
        for (int i = 0; i < 64 && waiting.load(std::memory_order_relaxed) != 0; i++) std::this_thread::yield();
        m.lock();
        writing.store(true, std::memory_order_seq_cst);
        for (const Slot& s : readers) {
            while (s.count.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
        }
        owner.store(me, std::memory_order_relaxed);
        depth = 1;
    }
    void unlock() dbRelease() {
        if (--depth == 0) {
            owner.store(std::thread::id(), std::memory_order_relaxed);
            writing.store(false, std::memory_order_release);
            m.unlock();
        }
    }
    // A shared hold; false when the caller holds the lock exclusively
    // already, which serves instead (then unlockShared releases nothing).
    bool lockShared() dbAcquireShared() {
        if (owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) return false;
        std::atomic<uint32_t>& count = readers[slotOfThread()].count;
        count.fetch_add(1, std::memory_order_seq_cst);
        if (writing.load(std::memory_order_seq_cst)) [[unlikely]] {
            // A change runs or waits: behind it, counted while no other
            // can begin.
            count.fetch_sub(1, std::memory_order_relaxed);
            waiting.fetch_add(1, std::memory_order_relaxed);
            {
                std::lock_guard<std::mutex> behind(m);
                count.fetch_add(1, std::memory_order_seq_cst);
            }
            waiting.fetch_sub(1, std::memory_order_relaxed);
        }
        return true;
    }
    void unlockShared(bool taken) dbReleaseShared() {
        if (taken) readers[slotOfThread()].count.fetch_sub(1, std::memory_order_release);
    }
    // True when a thread other than the caller holds the lock exclusively.
    bool heldByOtherThread() const {
        std::thread::id holder = owner.load(std::memory_order_relaxed);
        return holder != std::thread::id() && holder != std::this_thread::get_id();
    }

private:
    static constexpr unsigned nSlots = 16;
    struct alignas(128) Slot {
        std::atomic<uint32_t> count{0};
    };
    // The counter of the calling thread, from a hash of its id: no
    // thread-local variable, whose lookup costs a call in a shared library.
    static unsigned slotOfThread() {
        uint64_t id = uint64_t(pthread_self());
        return unsigned((id * 0x9E3779B97F4A7C15ull) >> 60) % nSlots;
    }

    std::mutex m;
    std::atomic<bool> writing{false};
    std::atomic<uint32_t> waiting{0};  // readers behind a change
    // The thread of the exclusive hold: only that thread stores its own id
    // here, so a thread that reads its own id holds the lock.
    std::atomic<std::thread::id> owner{};
    unsigned depth = 0;  // touched by the owner only
    Slot readers[nSlots];
};
