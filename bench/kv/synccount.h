// The flush calls (fdatasync, fsync, msync) of this process so far, every
// library's included (synccount.cpp).
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint64_t> benchFlushCalls;
