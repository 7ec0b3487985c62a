// Power loss: a disk with a volatile write cache in front of its durable
// image, and the files a database opens on it.
//
// Writes since the last flush are pending: reads see them, but only a flush
// makes them durable. Power fails just before call number crashAt (writes
// and flushes counted from 0); from then on every call fails and changes
// nothing, and the test builds surviving images from what was durable and
// what was pending at that moment: any subset of the pending writes, in any
// order, one of them possibly torn at a sector boundary.
//
// The durable image lies behind a file of its own, through a FaultControl
// when one is given: a flush that fails there is a failed fsync, which drops
// the cache, so that later reads see the disk as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kit/faults.h"
#include "kit/memoryfile.h"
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

class CrashDisk {
public:
    static constexpr uint64_t never = UINT64_MAX;
    static constexpr size_t sectorSize = 512;

    // A disk that starts out holding `image`, all of it durable.
    explicit CrashDisk(uint64_t crashAt = never, std::shared_ptr<FaultControl> faults = nullptr,
                       const dbMemoryImage& image = {});

    uint64_t operations() const { return ops; }
    uint64_t flushes() const { return flushCount; }
    bool crashed() const { return down; }
    // Cuts the power now, as if the next call were the crash point.
    void powerOff() { down = true; }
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
    void dropCache();

    std::shared_ptr<dbMemoryImage> durable;
    std::unique_ptr<dbFile> platter;  // the file over durable, through the faults if any
    std::vector<PendingWrite> pending;
    // The pages the pending writes touched, as reads see them.
    std::map<uint64_t, std::vector<byte>> cache;
    uint64_t pendingEnd = 0;
    uint64_t ops = 0;
    uint64_t flushCount = 0;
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
