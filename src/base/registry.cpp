#include "base/registry.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace {

constexpr uintptr_t emptySlot = 0;
constexpr uintptr_t removedSlot = 1;  // no object lives at address 1
constexpr size_t initialCapacity = 64;

struct Table {
    explicit Table(size_t capacity) : mask(capacity - 1), slots(new std::atomic<uintptr_t>[capacity]) {
        for (size_t i = 0; i < capacity; i++) slots[i].store(emptySlot, std::memory_order_relaxed);
    }
    const size_t mask;
    const std::unique_ptr<std::atomic<uintptr_t>[]> slots;
    Table* olderInherited = nullptr;  // the chain of inherited tables, writers only
};

// What lookups read. Constant-initialised and trivially destroyed, so a
// database destroyed by any static destructor still finds them.
constinit std::atomic<uint64_t> sequence{0};  // odd while a writer changes the table
constinit std::atomic<Table*> current{nullptr};
// Set in a child of fork that inherited databases: until then, asking
// whether a handle was inherited takes no lock.
constinit std::atomic<bool> anyInherited{false};

// What only writers touch, under `writers`. Never destroyed, for the same
// reason; it owns every table ever made, since a lookup may still be reading
// one that was replaced. Tables are replaced only when the set doubles.
struct Writers {
    std::mutex writers;
    std::vector<std::unique_ptr<Table>> tables;
    size_t used = 0;  // live and removed slots of the current table
    size_t live = 0;
    // In a child of fork: the tables of the databases it inherited, newest
    // first. Lookups never see them, so the exports refuse those databases
    // at no cost of their own; only the slow path asks here.
    Table* inherited = nullptr;
};

Writers& writerState() {
    static Writers* w = [] {
        auto* made = new Writers;
        // A child of fork has the forking thread only: a lock another thread
        // held at the fork would never be released there, and the child's
        // close of an inherited database takes it. The fork waits for it.
        pthread_atfork([] { writerState().writers.lock(); }, [] { writerState().writers.unlock(); },
                       [] {
                           // The child has this thread only: nothing reads the table meanwhile.
                           Writers& w = writerState();
                           if (Table* t = current.load(std::memory_order_relaxed)) {
                               t->olderInherited = w.inherited;
                               w.inherited = t;
                               anyInherited.store(true, std::memory_order_relaxed);
                           }
                           current.store(nullptr, std::memory_order_relaxed);
                           w.used = w.live = 0;
                           w.writers.unlock();
                       });
        return made;
    }();
    return *w;
}

size_t home(uintptr_t p, size_t mask) {
    uint64_t h = uint64_t(p >> 4) * 0x9E3779B97F4A7C15ull;
    return size_t(h ^ (h >> 32)) & mask;
}

// Marks the table as changing for its lifetime: lookups that overlap it
// read again. Slots are stored with release and loaded with acquire, so a
// lookup that sees any store of a section also sees its odd count when it
// reads the count again.
class WriteSection {
public:
    WriteSection() { sequence.store(sequence.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    ~WriteSection() { sequence.store(sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    WriteSection(const WriteSection&) = delete;
    WriteSection& operator=(const WriteSection&) = delete;
};

// Puts p in the first empty or removed slot of its probe sequence; true
// when that slot was empty.
bool insert(Table& t, uintptr_t p) {
    for (size_t i = home(p, t.mask);; i = (i + 1) & t.mask) {
        uintptr_t v = t.slots[i].load(std::memory_order_relaxed);
        if (v == emptySlot || v == removedSlot) {
            t.slots[i].store(p, std::memory_order_release);
            return v == emptySlot;
        }
    }
}

// Makes room for one more entry while keeping at least half of the slots
// empty, so that every probe sequence ends.
void makeRoom(Writers& w) {
    Table* t = current.load(std::memory_order_relaxed);
    size_t capacity = t ? t->mask + 1 : initialCapacity;
    if (t && (w.used + 1) * 2 <= capacity) return;
    std::vector<uintptr_t> keep;
    keep.reserve(w.live);
    if (t) {
        for (size_t i = 0; i <= t->mask; i++) {
            uintptr_t v = t->slots[i].load(std::memory_order_relaxed);
            if (v != emptySlot && v != removedSlot) keep.push_back(v);
        }
    }
    while ((w.live + 1) * 4 > capacity) capacity *= 2;
    if (t && capacity == t->mask + 1) {
        // Mostly removed slots: rebuild the table where it is.
        WriteSection section;
        for (size_t i = 0; i <= t->mask; i++) t->slots[i].store(emptySlot, std::memory_order_release);
        for (uintptr_t p : keep) insert(*t, p);
    } else {
        auto fresh = std::make_unique<Table>(capacity);
        for (uintptr_t p : keep) insert(*fresh, p);
        w.tables.push_back(std::move(fresh));
        WriteSection section;
        current.store(w.tables.back().get(), std::memory_order_release);
    }
    w.used = w.live;
}

}  // namespace

void dbRegistry::add(const void* object) {
    Writers& w = writerState();
    std::lock_guard<std::mutex> lock(w.writers);
    makeRoom(w);
    Table* t = current.load(std::memory_order_relaxed);
    {
        WriteSection section;
        if (insert(*t, reinterpret_cast<uintptr_t>(object))) w.used++;
    }
    w.live++;
}

namespace {

// The slot of p in t, or null; for writers.
std::atomic<uintptr_t>* slotOf(Table& t, uintptr_t p) {
    for (size_t i = home(p, t.mask);; i = (i + 1) & t.mask) {
        uintptr_t v = t.slots[i].load(std::memory_order_relaxed);
        if (v == emptySlot) return nullptr;
        if (v == p) return &t.slots[i];
    }
}

std::atomic<uintptr_t>* inheritedSlot(Writers& w, const void* object) {
    for (Table* t = w.inherited; t; t = t->olderInherited)
        if (std::atomic<uintptr_t>* slot = slotOf(*t, reinterpret_cast<uintptr_t>(object))) return slot;
    return nullptr;
}

}  // namespace

void dbRegistry::remove(const void* object) noexcept {
    Writers& w = writerState();
    std::lock_guard<std::mutex> lock(w.writers);
    Table* t = current.load(std::memory_order_relaxed);
    if (std::atomic<uintptr_t>* slot = t ? slotOf(*t, reinterpret_cast<uintptr_t>(object)) : nullptr) {
        WriteSection section;
        slot->store(removedSlot, std::memory_order_release);
        w.live--;
    } else if (std::atomic<uintptr_t>* old = inheritedSlot(w, object)) {
        old->store(removedSlot, std::memory_order_relaxed);  // no lookup reads it
    }
}

bool dbRegistry::inherited(const void* object) noexcept {
    uintptr_t p = reinterpret_cast<uintptr_t>(object);
    if (p == emptySlot || p == removedSlot || !anyInherited.load(std::memory_order_relaxed)) return false;
    Writers& w = writerState();
    std::lock_guard<std::mutex> lock(w.writers);
    return inheritedSlot(w, object) != nullptr;
}

bool dbRegistry::contains(const void* object) noexcept {
    uintptr_t p = reinterpret_cast<uintptr_t>(object);
    if (p == emptySlot || p == removedSlot) return false;
    for (;;) {
        uint64_t before = sequence.load(std::memory_order_acquire);
        Table* t = current.load(std::memory_order_acquire);
        if (!t) return false;
        if (before & 1) continue;  // a writer is at work
        bool found = false;
        // Bounded: a view torn by a writer may lack the empty slot that ends
        // the probe; the sequence check below throws such a view away.
        for (size_t i = home(p, t->mask), n = 0; n <= t->mask; i = (i + 1) & t->mask, n++) {
            uintptr_t v = t->slots[i].load(std::memory_order_acquire);
            if (v == p) {
                found = true;
                break;
            }
            if (v == emptySlot) break;
        }
        if (sequence.load(std::memory_order_relaxed) == before) return found;
    }
}
