/*
 * Keeps the engine's error reports in a fixed table that a single mutex guards. recordError fills
 * it from the front, and the readers copy entries out as ReportedError values. Reports that find
 * it full are only counted, and that count becomes a test failure when the list is next read.
 */
#include "kit/errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

namespace vt {

namespace {

struct Entry {
    int errorClass;
    char message[512];
};

constexpr size_t capacity = 1024;
std::mutex lock;
Entry entries[capacity];
size_t used = 0;
size_t dropped = 0;

}  // namespace

void PrintTo(const ReportedError& e, std::ostream* os) {
    *os << "class " << e.errorClass << " \"" << e.message << "\"";
}

void recordError(int errorClass, const char* message) {
    std::lock_guard<std::mutex> guard(lock);
    if (used == capacity) {
        dropped++;
        return;
    }
    Entry& e = entries[used++];
    e.errorClass = errorClass;
    // At most 511 bytes are taken, leaving room for the terminator. A null message is stored as an
    // empty one.
    size_t n = message ? strnlen(message, sizeof e.message - 1) : 0;
    if (n) memcpy(e.message, message, n);
    e.message[n] = '\0';
}

namespace {

std::vector<ReportedError> collect(bool clear) {
    std::vector<ReportedError> out;
    size_t lost;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = 0; i < used; i++) out.push_back({entries[i].errorClass, entries[i].message});
        lost = dropped;
        if (clear) used = dropped = 0;
    }
    // Raised after the lock is released, from a count read under it. reportedErrors leaves the
    // count in place, so each further look fails again until the list is cleared.
    if (lost) ADD_FAILURE() << lost << " reports found the error list full and were dropped";
    return out;
}

}  // namespace

const std::vector<ReportedError> reportedErrors() { return collect(false); }

std::vector<ReportedError> takeErrors() { return collect(true); }

void clearErrors() {
    std::lock_guard<std::mutex> guard(lock);
    used = dropped = 0;
}

bool wasReported(int errorClass) {
    std::lock_guard<std::mutex> guard(lock);
    for (size_t i = 0; i < used; i++)
        if (entries[i].errorClass == errorClass) return true;
    return false;
}

}  // namespace vt
