// dbGcSchedule: when the collector runs. The collector itself (gc/) does the
// work; this is the bookkeeping the storage manager keeps for it.
//
// It owns the threshold the host sets, the bytes allocated less those
// released since the last collection, and the collection state of the
// transaction: none; requested (an allocation found a collection due,
// which the export runs once its operation is complete, dbRunRequestedGc);
// swept (a collection has swept, and no other runs before the transaction
// ends, so that nothing the committed state still shows is freed twice).
// Allocation counts (countAllocation, countRelease) and may ask for a
// collection; the exports take the request; commit and rollback end the
// transaction's state.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>

class dbGcSchedule {
public:
    enum class State { none, requested, swept };

    // Open: no threshold, nothing counted, nothing requested.
    void reset() {
        threshold.store(0, std::memory_order_relaxed);
        delta = 0;
        state = State::none;
    }
    // 0 switches automatic collection off. The host sets it without the
    // database lock: a word of its own, read by the next allocation.
    void setThreshold(int bytes) { threshold.store(bytes, std::memory_order_relaxed); }
    int allocatedDelta() const { return delta; }
    bool isDone() const { return state == State::swept; }

    // An allocation of size bytes (in whole quanta): counted, and a
    // collection requested when the count passes the threshold. The
    // collection itself waits until the operation that allocates is
    // complete: in the middle of one, the record being stored or the tree
    // being changed is not yet whole in the working state.
    void countAllocation(uint64_t size) {
        add(int64_t(size));
        int t = threshold.load(std::memory_order_relaxed);
        if (t != 0 && delta > t && state != State::swept) state = State::requested;
    }
    void countRelease(uint64_t size) { add(-int64_t(size)); }
    // The allocator's search from its cursor found no room before the end
    // of the space: true when a collection should come first, and then the
    // allocation of size bytes is no longer counted (it starts over) and a
    // collection is requested.
    bool collectBeforeSearchingAgain(uint64_t size) {
        if (threshold.load(std::memory_order_relaxed) == 0 || state == State::swept) return false;
        countRelease(size);
        state = State::requested;
        return true;
    }

    // Takes the request of an allocation: true when a collection is due.
    bool takeRequest() {
        if (state != State::requested) return false;
        state = State::none;
        return threshold.load(std::memory_order_relaxed) != 0;
    }
    // The collector's steps: the sweep begins, the collection is complete
    // (counting restarts).
    void beginSweep() { state = State::swept; }
    void endCollection() { delta = 0; }

    // Commit: a collection may run again; a request of commit's own
    // allocations is met by the next allocation.
    void committed() { state = State::none; }
    // A transaction that ends without commit's work (rollback, or a commit
    // with nothing to write): a collection may run again, a pending request
    // stays.
    void endTransaction() {
        if (state == State::swept) state = State::none;
    }
    // Recovery from the file: nothing requested, nothing swept.
    void forgetRequests() { state = State::none; }

private:
    void add(int64_t n) { delta = int(std::clamp<int64_t>(int64_t(delta) + n, INT_MIN, INT_MAX)); }

    std::atomic<int> threshold{0};
    int delta = 0;
    State state = State::none;
};
