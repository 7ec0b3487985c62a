// dbProcess: which process the calling code runs in, as far as databases
// care.
//
// A fork gives the child a copy of every open database: its page pool, its
// copy of page 0, its share of the file lock. Such a copy must never write
// the file the parent goes on using. A database remembers the generation of
// the process that opened it; the exports compare it with the generation of
// the calling process, which a fork handler changes in every child. The
// comparison is two loads, so it costs nothing measurable on a hot path,
// where asking the system for the process id would.
#pragma once

#include <atomic>
#include <cstdint>

class dbProcess {
public:
    // The generation of the calling process. Stays the same in a process
    // until it forks; a child sees a generation no parent had.
    static uint32_t generation() noexcept { return current.load(std::memory_order_relaxed); }
    // Registers the fork handler once; called before a database is made.
    static void watchForks();

private:
    static constinit std::atomic<uint32_t> current;
};
