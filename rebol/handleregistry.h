// The set of handles the binding has handed to scripts and that are still
// live. Scripts hold handles as plain integers, so every call checks its
// handle here first and refuses anything the binding did not hand out or
// that has been released since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace rapi {

enum class HandleKind : std::uint8_t { database = 1, store, load, iterator };

// What the binding remembers about one live handle.
struct HandleRecord {
    std::intptr_t handle = 0;
    std::intptr_t owner = 0;     // the database a store, load or iterator handle belongs to
    void* extra = nullptr;       // iterator: the binding's copies of its string bounds
    HandleKind kind = HandleKind::database;
    bool hasValue = false;       // load: a value has been read and may be asked for
};

// Open-addressing hash set keyed by the handle value. Adding never allocates
// once reserve() has succeeded, so a handle the engine made can always be
// registered; lookups never allocate. One mutex guards the table so that
// databases used from different threads do not corrupt it.
class HandleRegistry {
public:
    // Makes room for one more handle; false when memory cannot be had.
    bool reserve() noexcept;
    // Registers a handle; reserve() must have succeeded just before.
    void add(const HandleRecord& record) noexcept;
    // True (and a copy in out, when given) when the handle is live with that kind.
    bool find(std::intptr_t handle, HandleKind kind, HandleRecord* out = nullptr) const noexcept;
    // Records whether a load handle has a current value; false when not live.
    bool setHasValue(std::intptr_t handle, bool hasValue) noexcept;
    // Unregisters a live handle of that kind; false (nothing changed) otherwise.
    bool remove(std::intptr_t handle, HandleKind kind, HandleRecord* out = nullptr) noexcept;
    // Unregisters every handle owned by the database and calls release on
    // each of them, outside the lock.
    template <class F>
    void removeOwnedBy(std::intptr_t owner, F&& release) noexcept;

private:
    static constexpr std::intptr_t emptySlot = 0;
    static constexpr std::intptr_t deletedSlot = -1;

    std::size_t slotOf(std::intptr_t handle, HandleKind kind) const noexcept;
    bool rehash(std::size_t capacity) noexcept;
    bool takeOneOwnedBy(std::intptr_t owner, std::size_t* cursor, HandleRecord* out) noexcept;

    mutable std::mutex mutex_;
    std::unique_ptr<HandleRecord[]> slots_;
    std::size_t capacity_ = 0;  // a power of two, or 0
    std::size_t live_ = 0;
    std::size_t deleted_ = 0;
};

template <class F>
void HandleRegistry::removeOwnedBy(std::intptr_t owner, F&& release) noexcept {
    HandleRecord record;
    std::size_t cursor = 0;
    while (takeOneOwnedBy(owner, &cursor, &record)) release(record);
}

}  // namespace rapi
