// The set of handles the binding has handed to scripts and that are still
// live. Scripts hold handles as plain integers, so every call checks its
// handle here first and refuses anything the binding did not hand out or
// that has been released since. A handle is a number of the binding's own,
// never handed out twice, mapped to the engine's pointer: the engine hands
// out a released address again at once, so the address itself would make a
// released handle live again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rapi {

enum class HandleKind : std::uint8_t { database = 1, store, load, iterator };

// What the binding remembers about one live handle.
struct HandleRecord {
    std::intptr_t handle = 0;  // the number the script holds
    void* engine = nullptr;    // the engine's handle it stands for
    std::intptr_t owner = 0;   // the database a store, load or iterator handle belongs to
    void* extra = nullptr;     // iterator: the binding's copies of its string bounds
    HandleKind kind = HandleKind::database;
    bool hasValue = false;  // load: a value has been read and may be asked for
};

// Open-addressing hash set keyed by the handle number, with linear probing
// and backward-shift removal (no tombstones). Adding never allocates once reserve() has succeeded, so a
// handle the engine made can always be registered; lookups never allocate.
// Like the rest of the binding it serves one interpreter and has no lock:
// calls must not run on several threads at once.
class HandleRegistry {
public:
    // Makes room for one more handle; false when memory cannot be had.
    bool reserve() noexcept;
    // Registers a handle; reserve() must have succeeded just before.
    void add(const HandleRecord& record) noexcept;
    // The record of a live handle of that kind, or null. The pointer stays
    // valid until the next reserve(), add() or remove().
    HandleRecord* find(std::intptr_t handle, HandleKind kind) noexcept {
        if (capacity_ == 0 || handle == emptySlot) return nullptr;
        const std::size_t mask = capacity_ - 1;
        for (std::size_t i = hashOf(handle) & mask;; i = (i + 1) & mask) {
            HandleRecord& slot = slots_[i];
            if (slot.handle == handle) return slot.kind == kind ? &slot : nullptr;
            if (slot.handle == emptySlot) return nullptr;
        }
    }
    // Unregisters a live handle of that kind; false (nothing changed) otherwise.
    bool remove(std::intptr_t handle, HandleKind kind, HandleRecord* out = nullptr) noexcept;
    // Unregisters every handle owned by the database and calls release on each.
    template <class F>
    void removeOwnedBy(std::intptr_t owner, F&& release) noexcept {
        for (std::size_t i = 0; i < capacity_;) {
            HandleRecord& slot = slots_[i];
            if (slot.handle == emptySlot || slot.owner != owner || slot.kind == HandleKind::database) {
                ++i;
                continue;
            }
            const HandleRecord record = slot;
            erase(i);         // may move a later record into slot i, so it is looked at again
            release(record);  // adds and removes nothing
        }
    }

private:
    static constexpr std::intptr_t emptySlot = 0;

    static std::size_t hashOf(std::intptr_t handle) noexcept {
        // Mixed, so that keys of any pattern spread over the slots.
        auto h = static_cast<std::uint64_t>(handle) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }
    void erase(std::size_t slot) noexcept;
    bool rehash(std::size_t capacity) noexcept;

    std::unique_ptr<HandleRecord[]> slots_;
    std::size_t capacity_ = 0;  // a power of two, or 0
    std::size_t live_ = 0;
};

}  // namespace rapi
