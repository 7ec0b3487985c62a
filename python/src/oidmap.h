// OidMap: a hash map from nonzero 64-bit keys (oids, or addresses of names
// the engine hands out) to pointers, for the lookups made on every loaded
// value. Open addressing with linear probing and backward-shift deletion:
// no allocation per entry, only when the table doubles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vpy {

class OidMap {
public:
    OidMap() = default;
    ~OidMap() { std::free(slots_); }
    OidMap(const OidMap&) = delete;
    OidMap& operator=(const OidMap&) = delete;

    size_t size() const { return count_; }

    // The value under key, or null.
    void* get(uint64_t key) const {
        if (count_ == 0) return nullptr;
        for (size_t i = slotOf(key);; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return slots_[i].value;
            if (slots_[i].key == 0) return nullptr;
        }
    }

    // Sets the value under key (value must not be null). False when memory
    // for a larger table could not be had; the map is unchanged then.
    bool put(uint64_t key, void* value) {
        if ((count_ + 1) * 2 > capacity() && !grow()) return false;
        size_t i = slotOf(key);
        for (; slots_[i].key != 0; i = (i + 1) & mask_) {
            if (slots_[i].key == key) {
                slots_[i].value = value;
                return true;
            }
        }
        slots_[i] = {key, value};
        count_++;
        return true;
    }

    // Removes key; returns its value, or null when it was not there.
    void* remove(uint64_t key) {
        if (count_ == 0) return nullptr;
        size_t i = slotOf(key);
        for (; slots_[i].key != key; i = (i + 1) & mask_) {
            if (slots_[i].key == 0) return nullptr;
        }
        void* value = slots_[i].value;
        // Shift later members of the probe run back into the gap.
        for (size_t j = (i + 1) & mask_; slots_[j].key != 0; j = (j + 1) & mask_) {
            size_t home = slotOf(slots_[j].key);
            bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
            if (movable) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = {0, nullptr};
        count_--;
        return value;
    }

    void clear() {
        for (size_t i = 0; i < capacity(); i++) slots_[i] = {0, nullptr};
        count_ = 0;
    }

    // Calls f(key, value) for every entry; f must not change the map.
    template <class F>
    void forEach(F&& f) const {
        for (size_t i = 0; i < capacity(); i++) {
            if (slots_[i].key != 0) f(slots_[i].key, slots_[i].value);
        }
    }

private:
    struct Slot {
        uint64_t key;
        void* value;
    };
    size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
    size_t slotOf(uint64_t key) const {
        // Oids are dense and addresses aligned: mix the bits before masking.
        key *= 0x9E3779B97F4A7C15ull;
        return size_t(key >> 32) & mask_;
    }
    bool grow() {
        size_t newCapacity = slots_ ? 2 * capacity() : 16;
        auto* fresh = static_cast<Slot*>(std::calloc(newCapacity, sizeof(Slot)));
        if (!fresh) return false;
        Slot* old = slots_;
        size_t oldCapacity = capacity();
        slots_ = fresh;
        mask_ = newCapacity - 1;
        count_ = 0;
        for (size_t i = 0; i < oldCapacity; i++) {
            if (old[i].key != 0) put(old[i].key, old[i].value);
        }
        std::free(old);
        return true;
    }

    Slot* slots_ = nullptr;
    size_t mask_ = 0;
    size_t count_ = 0;
};

}  // namespace vpy
