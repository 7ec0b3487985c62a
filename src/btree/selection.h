// dbSelection: the growable oid array a range search fills and hands to the
// host, who releases it with vilnor_free_selection (std::free); or the
// host's own array of a fixed capacity, which takes the first oids while
// the selection counts all of them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/types.h"

class dbSelection {
public:
    dbSelection() = default;
    dbSelection(oid_t* hostArray, uint32_t hostCapacity) : capacity(hostCapacity), buf(hostArray), borrowed(true) {}
    ~dbSelection() {
        if (!borrowed) std::free(buf);
    }
    dbSelection(const dbSelection&) = delete;
    dbSelection& operator=(const dbSelection&) = delete;

    void append(oid_t oid) {
        if (count >= capacity) {
            if (borrowed) {
                // Counted past the end of the host's array, and not kept.
                if (count == UINT32_MAX) throw std::bad_alloc();
                count++;
                return;
            }
            grow(count + 1);
        }
        buf[count++] = oid;
    }
    uint32_t size() const { return count; }
    uint32_t allocated() const { return capacity; }
    const oid_t* data() const { return buf; }
    // Hands the array over; the selection is empty afterwards. Not for a
    // selection of the host's array.
    oid_t* release() {
        oid_t* b = buf;
        buf = nullptr;
        count = capacity = 0;
        return b;
    }

private:
    // Doubles the capacity (at least to need entries); throws std::bad_alloc.
    void grow(uint32_t need) {
        uint64_t cap = uint64_t(capacity) * 2;
        if (cap < need) cap = need;
        if (cap > UINT32_MAX / sizeof(oid_t)) throw std::bad_alloc();
        auto* nb = static_cast<oid_t*>(std::malloc(size_t(cap) * sizeof(oid_t)));
        if (nb == nullptr) throw std::bad_alloc();
        if (count != 0) std::memcpy(nb, buf, count * sizeof(oid_t));
        std::free(buf);
        buf = nb;
        capacity = uint32_t(cap);
    }

    uint32_t count = 0;
    uint32_t capacity = 0;
    oid_t* buf = nullptr;
    bool borrowed = false;
};
