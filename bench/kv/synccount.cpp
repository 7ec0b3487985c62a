// Counts the flushes every engine in this program asks of the kernel: the
// program's own definitions of the flush calls come before the C library's
// for the engine libraries it loads, and pass each call on as it is.
#include <atomic>
#include <sys/syscall.h>
#include <unistd.h>

#include "synccount.h"

std::atomic<uint64_t> benchFlushCalls{0};

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
    benchFlushCalls.fetch_add(1, std::memory_order_relaxed);
    return int(syscall(SYS_fdatasync, fd));
}

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
    benchFlushCalls.fetch_add(1, std::memory_order_relaxed);
    return int(syscall(SYS_fsync, fd));
}

extern "C" __attribute__((visibility("default"))) int msync(void* addr, size_t length, int flags) {
    benchFlushCalls.fetch_add(1, std::memory_order_relaxed);
    return int(syscall(SYS_msync, addr, length, flags));
}
