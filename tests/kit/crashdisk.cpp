/*
 * Simulates a disk whose writes stay in a volatile cache until a flush. A write is kept twice: in
 * pending, as the list that a flush or survivor applies, and in cache, as whole pages for reads.
 * Both are emptied together by dropCache, whether the flush succeeded or not. step numbers the
 * writes and flushes and decides when the power goes; reads are not numbered but fail once it is
 * off.
 */
#include "kit/crashdisk.h"

#include <algorithm>
#include <cstring>

namespace vt {

namespace {
constexpr int powerLost = 5;  // EIO
}

CrashDisk::CrashDisk(uint64_t crashAt, std::shared_ptr<FaultControl> faults, const dbMemoryImage& image)
    : durable(std::make_shared<dbMemoryImage>(image)), crashAt(crashAt) {
    platter = std::make_unique<dbMemoryFile>(durable);
    if (faults) platter = std::make_unique<FaultyFile>(std::move(platter), std::move(faults));
}

bool CrashDisk::step() {
    if (down) return false;
    // With crashAt 3, calls 0, 1 and 2 pass and the next one fails, leaving ops at 3. With crashAt
    // 0 not even the first write gets through.
    if (ops == crashAt) {
        down = true;
        return false;
    }
    ops++;
    return true;
}

void CrashDisk::dropCache() {
    pending.clear();
    cache.clear();
    pendingEnd = 0;
}

int CrashDisk::write(uint64_t pos, const void* buf, size_t size) {
    if (!step()) return powerLost;
    const byte* src = static_cast<const byte*>(buf);
    pending.push_back({pos, std::vector<byte>(src, src + size)});
    pendingEnd = std::max(pendingEnd, pos + size);
    for (uint64_t at = pos, end = pos + size; at < end;) {
        uint64_t page = at / dbPageSize;
        size_t off = size_t(at % dbPageSize);
        size_t chunk = size_t(std::min<uint64_t>(end - at, dbPageSize - off));
        auto it = cache.find(page);
        if (it == cache.end()) {
            it = cache.emplace(page, std::vector<byte>(dbPageSize)).first;
            // The page is filled from the durable image before the new bytes go over it, since a
            // write may cover only part of it. This bypasses the platter, so an injected read
            // fault is neither counted nor triggered by a write.
            durable->read(page * dbPageSize, it->second.data(), dbPageSize);
        }
        memcpy(it->second.data() + off, src + (at - pos), chunk);
        at += chunk;
    }
    return 0;
}

int CrashDisk::read(uint64_t pos, void* buf, size_t size) {
    if (down) return powerLost;
    byte* dst = static_cast<byte*>(buf);
    for (uint64_t at = pos, end = pos + size; at < end;) {
        uint64_t page = at / dbPageSize;
        size_t off = size_t(at % dbPageSize);
        size_t chunk = size_t(std::min<uint64_t>(end - at, dbPageSize - off));
        auto it = cache.find(page);
        if (it != cache.end()) {
            // A -1 from the platter means a short read and is let through, because pending writes
            // may have made the file longer than the platter knows.
            memcpy(dst + (at - pos), it->second.data() + off, chunk);
        } else if (int rc = platter->read(offs_t(at), dst + (at - pos), chunk); rc != 0 && rc != -1) {
            return rc;
        }
        at += chunk;
    }
    // What lies past the end of the file reads as zeros and makes the read short.
    uint64_t length = std::max(durable->size(), pendingEnd);
    if (pos + size <= length) return 0;
    // With a length of 1000, a read of 512 bytes at 800 keeps 200, zeroes 312 and returns -1. The
    // test for pos >= length keeps the unsigned subtraction from wrapping.
    size_t inside = pos >= length ? 0 : size_t(length - pos);
    memset(dst + inside, 0, size - inside);
    return -1;
}

int CrashDisk::flush() {
    if (!step()) return powerLost;
    flushCount++;
    // The device answers first: a failed flush loses what the cache held.
    int rc = platter->flush();
    // Writes go down in the order they were issued, so later ones win where they overlap. The
    // first error ends the loop, and the rest are lost with the cache.
    for (size_t i = 0; rc == 0 && i < pending.size(); i++) {
        rc = platter->write(offs_t(pending[i].pos), pending[i].data.data(), pending[i].data.size());
    }
    dropCache();
    return rc;
}

dbMemoryImage CrashDisk::survivor(const std::vector<size_t>& order, const TornWrite* torn) const {
    dbMemoryImage image = *durable;
    for (size_t index : order) {
        const PendingWrite& w = pending[index];
        size_t n = w.data.size();
        // A torn write listed in order is cut at its own place in the sequence, so later writes
        // may still cover it. One that is not listed is applied after all the others.
        if (torn && torn->index == index) n = std::min(n, torn->sectors * sectorSize);
        image.write(w.pos, w.data.data(), n);
    }
    if (torn && std::find(order.begin(), order.end(), torn->index) == order.end()) {
        const PendingWrite& w = pending[torn->index];
        image.write(w.pos, w.data.data(), std::min(w.data.size(), torn->sectors * sectorSize));
    }
    return image;
}

}  // namespace vt
