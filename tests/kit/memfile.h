// An in-memory dbFile for tests: counts transfers, logs the positions of
// writes, and fails the n-th call of a chosen operation on request.
#pragma once

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "os/file.h"

class MemFile : public dbFile {
public:
    enum Op { opRead, opWrite, opFlush, nOps };

    MemFile() = default;
    explicit MemFile(std::vector<byte> initial) : bytes(std::move(initial)) {}

    int write(offs_t pos, const void* buf, size_t size) override {
        if (failing(opWrite, pos)) return EIO;
        writes.push_back(pos);
        if (writeLog) writeLog->push_back(pos);
        if (bytes.size() < size_t(pos) + size) bytes.resize(size_t(pos) + size);
        memcpy(bytes.data() + pos, buf, size);
        return 0;
    }
    int read(offs_t pos, void* buf, size_t size) override {
        if (failing(opRead, pos)) return EIO;
        reads.push_back(pos);
        if (pos >= bytes.size()) return -1;
        size_t n = std::min(size, bytes.size() - pos);
        memcpy(buf, bytes.data() + pos, n);
        return n == size ? 0 : -1;
    }
    int flush() override { return failing(opFlush, 0) ? EIO : (flushes++, 0); }
    int close() override { return 0; }
    int setSize(offs_t size) override {
        bytes.resize(size);
        return 0;
    }

    // Fails the n-th next call (1 = the very next) of op, optionally only
    // calls at one position; n = 0 fails every such call.
    void failAt(Op op, int n, long position = -1) {
        failOp[op] = true;
        countdown[op] = n;
        failPos[op] = position;
    }
    void stopFailing() {
        for (bool& f : failOp) f = false;
    }

    std::vector<byte> bytes;
    std::vector<offs_t> writes;
    std::vector<offs_t> reads;
    int flushes = 0;
    // Also records the write positions here, for callers that need them
    // after the engine has destroyed the file object.
    std::vector<offs_t>* writeLog = nullptr;

private:
    bool failing(Op op, offs_t pos) {
        if (!failOp[op] || (failPos[op] >= 0 && offs_t(failPos[op]) != pos)) return false;
        if (countdown[op] == 0) return true;
        if (--countdown[op] == 0) {
            failOp[op] = false;
            return true;
        }
        return false;
    }
    bool failOp[nOps] = {};
    int countdown[nOps] = {};
    long failPos[nOps] = {-1, -1, -1};
};
