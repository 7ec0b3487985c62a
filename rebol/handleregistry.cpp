#include "handleregistry.h"

#include <new>

namespace rapi {

namespace {

std::size_t hashOf(std::intptr_t handle) noexcept {
    // Handles are heap addresses: drop the alignment bits, then mix.
    auto h = static_cast<std::uint64_t>(handle) >> 4;
    h ^= h >> 29;
    h *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

}  // namespace

std::size_t HandleRegistry::slotOf(std::intptr_t handle, HandleKind kind) const noexcept {
    if (capacity_ == 0 || handle == emptySlot || handle == deletedSlot) return capacity_;
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = hashOf(handle) & mask;; i = (i + 1) & mask) {
        const HandleRecord& slot = slots_[i];
        if (slot.handle == emptySlot) return capacity_;
        if (slot.handle == handle) return slot.kind == kind ? i : capacity_;
    }
}

bool HandleRegistry::rehash(std::size_t capacity) noexcept {
    std::unique_ptr<HandleRecord[]> fresh(new (std::nothrow) HandleRecord[capacity]);
    if (!fresh) return false;
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < capacity_; ++i) {
        const HandleRecord& slot = slots_[i];
        if (slot.handle == emptySlot || slot.handle == deletedSlot) continue;
        std::size_t j = hashOf(slot.handle) & mask;
        while (fresh[j].handle != emptySlot) j = (j + 1) & mask;
        fresh[j] = slot;
    }
    slots_ = std::move(fresh);
    capacity_ = capacity;
    deleted_ = 0;
    return true;
}

bool HandleRegistry::reserve() noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    // Keep at most three quarters of the slots in use, tombstones included.
    if ((live_ + deleted_ + 1) * 4 <= capacity_ * 3) return true;
    std::size_t capacity = capacity_ == 0 ? 64 : capacity_;
    while ((live_ + 1) * 2 > capacity) capacity *= 2;
    return rehash(capacity);
}

void HandleRegistry::add(const HandleRecord& record) noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    if (capacity_ == 0 || record.handle == emptySlot || record.handle == deletedSlot) return;
    const std::size_t mask = capacity_ - 1;
    std::size_t i = hashOf(record.handle) & mask;
    while (slots_[i].handle != emptySlot && slots_[i].handle != deletedSlot) {
        if (slots_[i].handle == record.handle) {  // the engine reused an address we still held
            slots_[i] = record;
            return;
        }
        i = (i + 1) & mask;
    }
    if (slots_[i].handle == deletedSlot) --deleted_;
    slots_[i] = record;
    ++live_;
}

bool HandleRegistry::find(std::intptr_t handle, HandleKind kind, HandleRecord* out) const noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::size_t i = slotOf(handle, kind);
    if (i == capacity_) return false;
    if (out) *out = slots_[i];
    return true;
}

bool HandleRegistry::setHasValue(std::intptr_t handle, bool hasValue) noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::size_t i = slotOf(handle, HandleKind::load);
    if (i == capacity_) return false;
    slots_[i].hasValue = hasValue;
    return true;
}

bool HandleRegistry::remove(std::intptr_t handle, HandleKind kind, HandleRecord* out) noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::size_t i = slotOf(handle, kind);
    if (i == capacity_) return false;
    if (out) *out = slots_[i];
    slots_[i] = HandleRecord{};
    slots_[i].handle = deletedSlot;
    --live_;
    ++deleted_;
    return true;
}

// Removing leaves a tombstone and moves no other slot, so the scan resumes
// where the previous one stopped.
bool HandleRegistry::takeOneOwnedBy(std::intptr_t owner, std::size_t* cursor, HandleRecord* out) noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    for (std::size_t& i = *cursor; i < capacity_; ++i) {
        HandleRecord& slot = slots_[i];
        if (slot.handle == emptySlot || slot.handle == deletedSlot || slot.owner != owner ||
            slot.kind == HandleKind::database)
            continue;
        *out = slot;
        slot = HandleRecord{};
        slot.handle = deletedSlot;
        --live_;
        ++deleted_;
        return true;
    }
    return false;
}

}  // namespace rapi
