// Test fixtures shared by the test programs: a file that fails chosen calls, a file that models a volatile write cache and
// power loss, and an error recorder for the host's error handler.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "check/memoryfile.h"
#include "os/file.h"
#include "store/database.h"

namespace vt {

// ---- a file that fails chosen calls ------------------------------------------

enum class FileOp { read, write, flush };

struct TraceEntry {
    FileOp op;
    offs_t pos;  // 0 for flushes
    bool failed;
    uint32_t firstWord;  // of the data written (the root selector for page 0)
};

// Shared between the test and the FaultyFile objects it hands to databases:
// counts every call and fails the k-th call of one kind (1-based), or that
// one and every later one of the kind. A failed write or read transfers
// nothing; a failed flush loses nothing (the image is not volatile).
struct FaultControl {
    uint64_t reads = 0, writes = 0, flushes = 0;
    uint64_t failures = 0;
    bool armed = false;
    FileOp failOp = FileOp::write;
    uint64_t failAt = 0;
    bool sticky = false;
    int errorCode = 5;  // EIO
    bool tracing = false;
    std::vector<TraceEntry> trace;

    void failNth(FileOp op, uint64_t k, bool andAfter = false) {
        armed = true;
        failOp = op;
        failAt = k;
        sticky = andAfter;
    }
    void disarm() { armed = false; }
    uint64_t count(FileOp op) const { return op == FileOp::read ? reads : op == FileOp::write ? writes : flushes; }
    // Counts the call and tells whether it fails.
    bool next(FileOp op, offs_t pos, const void* data = nullptr);
};

// Wraps another file (in memory, or a dbFile opened on a real path) and
// fails the calls its FaultControl chooses.
class FaultyFile : public dbFile {
public:
    FaultyFile(std::unique_ptr<dbFile> inner, std::shared_ptr<FaultControl> control)
        : inner(std::move(inner)), control(std::move(control)) {}
    FaultyFile(std::shared_ptr<dbMemoryImage> image, std::shared_ptr<FaultControl> control)
        : FaultyFile(std::make_unique<dbMemoryFile>(std::move(image)), std::move(control)) {}
    int write(offs_t pos, const void* buf, size_t size) override;
    int read(offs_t pos, void* buf, size_t size) override;
    int flush() override;
    int close() override { return inner->close(); }
    int setSize(offs_t size) override { return inner->setSize(size); }

private:
    std::unique_ptr<dbFile> inner;
    std::shared_ptr<FaultControl> control;
};

// ---- a file with a volatile write cache and power loss -----------------------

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

// ---- errors reported to the host ------------------------------------------------

struct ReportedError {
    int errorClass;
    std::string message;
};

// The error handler of test databases appends here. Tests run one database
// operation at a time, so one list per program suffices.
std::vector<ReportedError>& reportedErrors();
void recordError(int errorClass, const char* message);
// True when an error of this class was reported since the list was cleared.
bool wasReported(int errorClass);

// ---- opening test databases -------------------------------------------------------

struct DbOptions {
    unsigned poolPages = 256;
    unsigned initIndexSize = dbDatabase::defaultInitIndexSize;
    unsigned extensionQuantum = dbDatabase::defaultExtensionQuantum;
};

// Opens a database on the given file; null (with the reason reported) when
// open fails or raises.
std::unique_ptr<dbDatabase> openDb(std::unique_ptr<dbFile> file, const DbOptions& options = {});
inline std::unique_ptr<dbDatabase> openDb(std::shared_ptr<dbMemoryImage> image, const DbOptions& options = {}) {
    return openDb(std::make_unique<dbMemoryFile>(std::move(image)), options);
}

// Builds an application record: the descriptor's oid, the size, then the
// values; here each field is a 32-bit integer, a string or a reference
// (its oid in number).
struct FieldValue {
    bool isString;
    int32_t number;
    std::string text;
    bool isRef = false;
};
std::vector<byte> buildRecord(oid_t classOid, const std::vector<FieldValue>& values);

// Name list of a class: the class name and each field name, NUL terminated.
std::string nameList(const std::string& className, const std::vector<std::string>& fields);

}  // namespace vt
