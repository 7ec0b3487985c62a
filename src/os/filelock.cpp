#include "os/filelock.h"

#include <algorithm>
#include <cerrno>
#include <sys/file.h>
#include <thread>

int dbLockFile(int fd, bool shared, const dbLockWait& wait) {
    const int how = (shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    auto pause = std::chrono::microseconds(500);
    constexpr auto longestPause = std::chrono::microseconds(20000);
    for (;;) {
        if (::flock(fd, how) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        if (!wait.waiting()) return EBUSY;
        auto now = std::chrono::steady_clock::now();
        if (now >= wait.until()) return ETIMEDOUT;
        // Short sleeps first: a holder between two requests of its own lets
        // go soon; a long one is polled every 20 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, wait.until() - now));
        pause = std::min<std::chrono::microseconds>(pause * 2, longestPause);
    }
}
