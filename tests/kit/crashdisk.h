// A disk with a volatile write cache that loses power at a chosen call, and
// the files a database opens on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "check/memoryfile.h"
#include "os/file.h"

namespace vt {

struct PendingWrite {
    uint64_t pos;
    std::vector<byte> data;
};

// A write that survives only in part: the first `sectors` 512-byte sectors
// of pending write `index` reach the disk.
struct TornWrite {
    size_t index;
    size_t sectors;
};

// The disk behind CrashFile objects. Writes since the last flush are pending:
// reads see them, but only a flush makes them durable. Power fails just
// before call number crashAt (writes and flushes counted from 0); from then
// on every call fails and changes nothing, and the test builds surviving
// images from what was durable and what was pending at that moment.
class CrashDisk {
public:
    static constexpr uint64_t never = UINT64_MAX;
    static constexpr size_t sectorSize = 512;

    explicit CrashDisk(uint64_t crashAt = never) : crashAt(crashAt) {}
    // A disk that starts out holding `image`, all of it durable.
    CrashDisk(const dbMemoryImage& image, uint64_t crashAt) : durable(image), current(image), crashAt(crashAt) {}

    uint64_t operations() const { return ops; }
    uint64_t flushes() const { return flushCount; }
    bool crashed() const { return down; }
    // Flush number n (1-based) fails and the pending writes are lost, as
    // when a failed fsync drops the cached pages: later reads see the disk
    // as it was. The disk goes on working.
    void loseFlush(uint64_t n) { lostFlush = n; }
    // Cuts the power now, as if the next call were the crash point.
    void powerOff();
    const std::vector<PendingWrite>& pendingWrites() const { return pending; }

    // The disk after the crash when the pending writes listed in `order`
    // (indices into pendingWrites()) reached it in that order, one of them
    // possibly torn.
    dbMemoryImage survivor(const std::vector<size_t>& order, const TornWrite* torn = nullptr) const;

    int write(uint64_t pos, const void* buf, size_t size);
    int read(uint64_t pos, void* buf, size_t size);
    int flush();

private:
    bool step();  // counts a write or flush; false when the power is off
    dbMemoryImage durable;
    dbMemoryImage current;  // durable with the pending writes applied
    std::vector<PendingWrite> pending;
    uint64_t ops = 0;
    uint64_t flushCount = 0;
    uint64_t lostFlush = 0;
    uint64_t crashAt;
    bool down = false;
};

class CrashFile : public dbFile {
public:
    explicit CrashFile(std::shared_ptr<CrashDisk> disk) : disk(std::move(disk)) {}
    int write(offs_t pos, const void* buf, size_t size) override { return disk->write(pos, buf, size); }
    int read(offs_t pos, void* buf, size_t size) override { return disk->read(pos, buf, size); }
    int flush() override { return disk->flush(); }
    int close() override { return 0; }
    int setSize(offs_t) override { return 0; }

private:
    std::shared_ptr<CrashDisk> disk;
};

}  // namespace vt
