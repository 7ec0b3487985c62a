// A file that fails chosen calls: wraps any other file and counts, traces
// and fails its reads, writes and flushes as the test asks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "check/memoryfile.h"
#include "os/file.h"

namespace vt {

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

}  // namespace vt
