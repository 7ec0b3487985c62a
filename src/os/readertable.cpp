#include "os/readertable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint32_t tableMagic = 0x52444c56;  // "VLDR"
constexpr size_t tableSize = 4096;
// Lock bytes: 0 the writer's, 1 + i slot i's. They lie past the table's
// bytes, which no lock guards: the words are atomic.
constexpr off_t writerByte = tableSize;
constexpr off_t slotByte(unsigned i) { return tableSize + 1 + off_t(i); }

int setLock(int fd, short type, off_t at, off_t length = 1) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = length;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EACCES ? EBUSY : errno;
    }
}

// True when another open file holds a lock conflicting with a write lock on
// [at, at + length).
bool lockedElsewhere(int fd, off_t at, off_t length = 1) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = length;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

}  // namespace

dbReaderTable::~dbReaderTable() { close(); }

int dbReaderTable::openFile(const char* databasePath) {
    std::string path = pathFor(databasePath);
    int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (f < 0) return errno;
    struct stat st;
    if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = errno ? errno : ENODEV;
        ::close(f);
        return err;
    }
    // Growing a new file to its size is the same for every opener; zeros are
    // a table without readers at version 0.
    if (st.st_size < off_t(tableSize) && ::ftruncate(f, tableSize) != 0) {
        int err = errno;
        ::close(f);
        return err;
    }
    void* p = ::mmap(nullptr, tableSize, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
    if (p == MAP_FAILED) {
        int err = errno;
        ::close(f);
        return err;
    }
    fd = f;
    table = static_cast<Layout*>(p);
    return 0;
}

int dbReaderTable::openAsWriter(const char* databasePath, const dbLockWait& wait) {
    if (int rc = openFile(databasePath)) return rc;
    auto pause = std::chrono::microseconds(500);
    for (;;) {
        int rc = setLock(fd, F_WRLCK, writerByte);
        if (rc == 0) break;
        if (rc != EBUSY || !wait.waiting() || std::chrono::steady_clock::now() >= wait.until()) {
            close();
            return rc == EBUSY && wait.waiting() ? ETIMEDOUT : rc;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::microseconds(20000));
    }
    table->magic = tableMagic;
    table->nSlots = maxReaders;
    // An odd version was left by a writer that died writing page 0, which
    // it wrote whole or not at all: the next write starts from even.
    uint64_t v = table->version.load(std::memory_order_acquire);
    if (v & 1) table->version.store(v + 1, std::memory_order_release);
    return 0;
}

int dbReaderTable::openAsReader(const char* databasePath) {
    if (int rc = openFile(databasePath)) return rc;
    for (unsigned i = 0; i < maxReaders; i++) {
        if (setLock(fd, F_WRLCK, slotByte(i)) != 0) continue;
        Slot& s = table->slots[i];
        s.inCall.store(0, std::memory_order_relaxed);
        s.evicted.store(0, std::memory_order_relaxed);
        // Older than anything until page 0 is read: a writer waits for it.
        s.version.store(0, std::memory_order_relaxed);
        s.pid.store(uint32_t(::getpid()), std::memory_order_seq_cst);
        slot = i;
        return 0;
    }
    close();
    return EAGAIN;
}

bool dbReaderTable::hasLiveReaders(const char* databasePath) {
    std::string path = pathFor(databasePath);
    int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return false;
    bool live = lockedElsewhere(f, slotByte(0), maxReaders);
    ::close(f);
    return live;
}

int dbReaderTable::writerHolds(const char* databasePath) {
    int f = ::open(databasePath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f < 0) return errno;
    int rc = 0;
    while (::flock(f, LOCK_SH | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        rc = errno == EWOULDBLOCK ? EBUSY : errno;
        break;
    }
    ::close(f);  // and the lock it may have taken with it
    return rc;
}

bool dbReaderTable::writerShares() const { return lockedElsewhere(fd, writerByte); }

void dbReaderTable::close() {
    if (table) {
        // A reader's slot is free once its lock goes with the descriptor.
        ::munmap(table, tableSize);
        table = nullptr;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool dbReaderTable::slotAlive(unsigned i) const { return lockedElsewhere(fd, slotByte(i)); }

bool dbReaderTable::writerDiedWriting(unsigned tries) const {
    if (tries < 64) {
        sched_yield();
        return false;
    }
    if (writerShares()) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        return false;
    }
    return true;
}

unsigned dbReaderTable::waitForReaders(uint64_t version, unsigned waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    auto pause = std::chrono::microseconds(20);
    unsigned evicted = 0;
    for (;;) {
        bool pending = false, late = std::chrono::steady_clock::now() >= deadline;
        for (unsigned i = 0; i < maxReaders; i++) {
            Slot& s = table->slots[i];
            if (s.pid.load(std::memory_order_acquire) == 0) continue;
            if (s.version.load(std::memory_order_seq_cst) >= version) continue;
            if (s.evicted.load(std::memory_order_seq_cst) != 0 && s.inCall.load(std::memory_order_seq_cst) == 0)
                continue;
            if (!slotAlive(i)) {
                // A reader that died: its slot is cleared for the next one.
                s.pid.store(0, std::memory_order_release);
                continue;
            }
            if (late && s.evicted.load(std::memory_order_seq_cst) == 0) {
                s.evicted.store(1, std::memory_order_seq_cst);
                evicted++;
                // The reader sees the mark at its next call, or the writer
                // sees it inside one and waits for that call to end.
                if (s.inCall.load(std::memory_order_seq_cst) == 0) continue;
            }
            pending = true;
        }
        if (!pending) return evicted;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::microseconds(1000));
    }
}
