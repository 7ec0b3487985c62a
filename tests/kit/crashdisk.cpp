#include "kit/crashdisk.h"

#include <algorithm>
#include <cstring>

namespace vt {

void CrashDisk::powerOff() { down = true; }

bool CrashDisk::step() {
    if (down) return false;
    if (ops == crashAt) {
        down = true;
        return false;
    }
    ops++;
    return true;
}

int CrashDisk::write(uint64_t pos, const void* buf, size_t size) {
    if (!step()) return 5;
    const byte* p = static_cast<const byte*>(buf);
    pending.push_back({pos, std::vector<byte>(p, p + size)});
    current.write(pos, buf, size);
    return 0;
}

int CrashDisk::read(uint64_t pos, void* buf, size_t size) {
    if (down) return 5;
    return current.read(pos, buf, size) == size ? 0 : -1;
}

int CrashDisk::flush() {
    if (!step()) return 5;
    if (++flushCount == lostFlush) {
        current = durable;
        pending.clear();
        return 5;
    }
    for (const PendingWrite& w : pending) durable.write(w.pos, w.data.data(), w.data.size());
    pending.clear();
    return 0;
}

dbMemoryImage CrashDisk::survivor(const std::vector<size_t>& order, const TornWrite* torn) const {
    dbMemoryImage image = durable;
    for (size_t index : order) {
        const PendingWrite& w = pending[index];
        size_t n = w.data.size();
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
