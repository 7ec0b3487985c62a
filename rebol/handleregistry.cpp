#include "handleregistry.h"

#include <new>

namespace rapi {

bool HandleRegistry::rehash(std::size_t capacity) noexcept {
    std::unique_ptr<HandleRecord[]> fresh(new (std::nothrow) HandleRecord[capacity]);
    if (!fresh) return false;
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < capacity_; ++i) {
        const HandleRecord& slot = slots_[i];
        if (slot.handle == emptySlot) continue;
        std::size_t j = hashOf(slot.handle) & mask;
        while (fresh[j].handle != emptySlot) j = (j + 1) & mask;
        fresh[j] = slot;
    }
    slots_ = std::move(fresh);
    capacity_ = capacity;
    return true;
}

bool HandleRegistry::reserve() noexcept {
    // Keep at most half of the slots in use, so probe chains stay short.
    if ((live_ + 1) * 2 <= capacity_) return true;
    return rehash(capacity_ == 0 ? 64 : capacity_ * 2);
}

void HandleRegistry::add(const HandleRecord& record) noexcept {
    if (capacity_ == 0 || record.handle == emptySlot) return;
    const std::size_t mask = capacity_ - 1;
    std::size_t i = hashOf(record.handle) & mask;
    while (slots_[i].handle != emptySlot && slots_[i].handle != record.handle) i = (i + 1) & mask;
    if (slots_[i].handle == emptySlot) ++live_;
    slots_[i] = record;
}

// Empties the slot, then moves back every later record of the probe run
// that may not stay behind the hole, so that lookups never stop early.
void HandleRegistry::erase(std::size_t hole) noexcept {
    const std::size_t mask = capacity_ - 1;
    for (std::size_t j = (hole + 1) & mask; slots_[j].handle != emptySlot; j = (j + 1) & mask) {
        const std::size_t home = hashOf(slots_[j].handle) & mask;
        // The record at j may fill the hole unless its home lies cyclically in (hole, j].
        const bool homeBetween = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (homeBetween) continue;
        slots_[hole] = slots_[j];
        hole = j;
    }
    slots_[hole] = HandleRecord{};
    --live_;
}

bool HandleRegistry::remove(std::intptr_t handle, HandleKind kind, HandleRecord* out) noexcept {
    HandleRecord* slot = find(handle, kind);
    if (!slot) return false;
    if (out) *out = *slot;
    erase(static_cast<std::size_t>(slot - slots_.get()));
    return true;
}

}  // namespace rapi
