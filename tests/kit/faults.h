// Fault injection: a file that wraps any other one (the in-memory file, a
// file on a real path, the power-losing disk) and counts, traces and fails
// its reads, writes and flushes as the test asks. It is the one way the
// tests make a file call fail; the disk of crashdisk.h takes one under its
// cache, so that a flush may fail and lose what it held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kit/memoryfile.h"
#include "os/file.h"

namespace vt {

enum class FileOp { read, write, flush };

struct TraceEntry {
    FileOp op;
    offs_t pos;  // 0 for flushes
    bool failed;
    uint32_t firstWord;  // of the data written (the root selector for page 0)
};

// Shared between the test and the FaultyFile objects it hands to databases,
// so that it outlives them: counts every call and fails the ones chosen. A
// failed write or read transfers nothing; a failed flush changes nothing
// below it.
class FaultControl {
public:
    // Every call so far, failed or not.
    uint64_t reads = 0, writes = 0, flushes = 0;
    uint64_t failures = 0;
    int errorCode = 5;  // EIO
    // With tracing on, every call is listed in trace.
    bool tracing = false;
    std::vector<TraceEntry> trace;

    // Fails the k-th call of op from now on (1: the next one), counting only
    // the calls at position `at` when one is given; with andAfter, that call
    // and every later one it counts. Replaces the fault armed before.
    void failNth(FileOp op, uint64_t k, bool andAfter = false, std::optional<offs_t> at = std::nullopt);
    void disarm() { armed = false; }

    uint64_t count(FileOp op) const { return op == FileOp::read ? reads : op == FileOp::write ? writes : flushes; }
    // The positions of the traced calls of op that were let through, in order.
    std::vector<offs_t> passed(FileOp op) const;

    // Counts a call (data: the bytes of a write) and tells whether it fails.
    bool next(FileOp op, offs_t pos, const void* data = nullptr);

private:
    bool armed = false;
    FileOp failOp = FileOp::write;
    std::optional<offs_t> failPos;
    uint64_t failAt = 0;
    uint64_t matched = 0;  // calls counted since the fault was armed
    bool sticky = false;
};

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

}  // namespace vt
