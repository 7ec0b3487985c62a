#include "base/process.h"

#include <mutex>
#include <pthread.h>

constinit std::atomic<uint32_t> dbProcess::current{1};

void dbProcess::watchForks() {
    static std::once_flag registered;
    // Generations grow along every line of descent, so a child never has
    // the generation of a database it inherited, however many forks back.
    std::call_once(registered,
                   [] { pthread_atfork(nullptr, nullptr, [] { current.fetch_add(1, std::memory_order_relaxed); }); });
}
