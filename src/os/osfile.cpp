#include "os/osfile.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <typeinfo>
#include <unistd.h>

namespace {

// Moves exactly size bytes unless the file ends or the call fails; retries
// interrupted and partial transfers. Returns 0, -1 (short) or errno.
template <class Op>
int transfer(Op op, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = op(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno ? errno : EIO;
        }
        if (n == 0) return -1;
        done += size_t(n);
    }
    return 0;
}

// ---- a mapping that another process may cut short --------------------------
//
// A page of a shared mapping that lies past the end of its file raises
// SIGBUS when touched. The engine maps only what the file holds, but another
// process (which the advisory lock does not stop) may truncate the file while
// it is mapped. A copy from the mapping runs under a handler that turns such
// a fault into a failed copy; a fault on a lent page, wherever it is read,
// puts a page of zeros in place of the lost one and lets the read go on, as
// the pool fills a page that a short read left empty; the owner maps what
// the file holds again at its next read or loan. (A page the system cannot
// read raises SIGBUS too: the copy then fails over to pread, which reports
// the error, and a lent page reads as zeros, which the record checks
// refuse.) A bus error anywhere else goes to the handler the engine's
// displaced, or ends the process as it would have.

const uint64_t systemPageSize = uint64_t(sysconf(_SC_PAGESIZE));

struct dbMappedCopy {
    const byte* from;  // the mapping's range: a fault outside it is not ours
    const byte* to;
    sigjmp_buf jump;
};

thread_local dbMappedCopy* activeCopy = nullptr;

// The reserved ranges of the open mappings, for the handler, and whether a
// fault found each one cut short. A file opened while the table is full
// keeps to pread.
constexpr int maxMappedFiles = 64;
std::atomic<byte*> mappedRanges[maxMappedFiles];
std::atomic<bool> rangeCut[maxMappedFiles];

int takeRangeSlot(byte* base) {
    for (int k = 0; k < maxMappedFiles; k++) {
        byte* expected = nullptr;
        if (mappedRanges[k].compare_exchange_strong(expected, base)) {
            rangeCut[k].store(false, std::memory_order_relaxed);
            return k;
        }
    }
    return -1;
}

// Read-only zeros over [at, at + size): the reservation outside the mapped
// part, and what replaces pages the file no longer holds.
bool mapZeros(byte* at, uint64_t size) {
    return mmap(at, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) != MAP_FAILED;
}

// The handler the engine's replaced when it was installed last, in one of
// two slots so that a handler running while it is installed again never
// reads a half-written one.
struct sigaction displacedActions[2];
std::atomic<int> displacedSlot{0};
std::mutex busArming;

// Set while the handler passes a signal on: a handler that puts the
// engine's back and raises the signal again (as Python's faulthandler does)
// lands here with it. The fault passed on last: if it comes back, the
// handler it went to did not mend it.
thread_local bool passingOn = false;
thread_local void* passedFault = nullptr;

void endAsWithoutHandler() {
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &standard, nullptr);
}

void onBusError(int sig, siginfo_t* info, void* context) {
    byte* at = static_cast<byte*>(info->si_addr);
    // A fault of an access; a code of 0 or below is a signal sent by kill,
    // raise or the like, which carries no address.
    const bool fault = info->si_code > 0;
    dbMappedCopy* copy = activeCopy;
    if (fault && copy && at >= copy->from && at < copy->to) {
        activeCopy = nullptr;
        siglongjmp(copy->jump, 1);
    }
    for (int k = 0; fault && k < maxMappedFiles; k++) {
        byte* base = mappedRanges[k].load(std::memory_order_acquire);
        if (base && at >= base && at < base + dbMaxSpace) {
            byte* page = base + uint64_t(at - base) / systemPageSize * systemPageSize;
            if (mapZeros(page, systemPageSize)) {
                rangeCut[k].store(true, std::memory_order_release);
                return;  // the access runs again and reads zeros
            }
        }
    }
    // A signal this process sent itself without a fault: a handler that had
    // displaced the engine's hands the fault back so (it puts the handler it
    // replaced back and raises the signal again, as Python's faulthandler
    // does). The fault itself, if there was one, comes again when the
    // access that caused it runs again, and is handled then.
    if (!fault && info->si_pid == getpid()) return;
    if (passingOn) return;  // raised again by the handler it was passed to
    if (fault && at == passedFault) {
        // The access runs again on return and now meets the default action.
        endAsWithoutHandler();
        return;
    }
    const struct sigaction& displaced = displacedActions[displacedSlot.load(std::memory_order_acquire)];
    bool function =
        (displaced.sa_flags & SA_SIGINFO) || (displaced.sa_handler != SIG_DFL && displaced.sa_handler != SIG_IGN);
    if (!function) {
        // A fault ends the process as it would have.
        if (fault) endAsWithoutHandler();
        return;
    }
    passingOn = true;
    if (fault) passedFault = at;
    if (displaced.sa_flags & SA_SIGINFO) {
        displaced.sa_sigaction(sig, info, context);
    } else {
        displaced.sa_handler(sig);
    }
    passingOn = false;
}

// Puts the engine's handler first, chaining to the one it finds there. A
// host that installed a handler of its own since (Python's faulthandler,
// for one) has it called for every bus error that is not the engine's.
// Called at each open of a mapped file: a host may install a handler
// between two opens; one installed while a database is open takes the
// faults first until the next open (see the README).
void armBusHandler() {
    std::lock_guard<std::mutex> hold(busArming);
    struct sigaction now;
    if (sigaction(SIGBUS, nullptr, &now) != 0) return;
    if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == onBusError) return;
    int slot = 1 - displacedSlot.load(std::memory_order_relaxed);
    displacedActions[slot] = now;
    displacedSlot.store(slot, std::memory_order_release);
    struct sigaction action = {};
    action.sa_sigaction = onBusError;
    // No deferral: the jump out of the handler leaves the signal mask as the
    // copy found it, without a system call to save and restore it.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

// False when the source faulted part way; dst then holds garbage.
bool copyFromMapping(void* dst, const byte* src, size_t size, const byte* base, uint64_t span) {
    dbMappedCopy copy;
    copy.from = base;
    copy.to = base + span;
    if (sigsetjmp(copy.jump, 0) != 0) return false;
    activeCopy = &copy;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    memcpy(dst, src, size);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    activeCopy = nullptr;
    return true;
}

// A read past the mapped part remaps once the file has grown by this much
// beyond it, so that a growing file costs few system calls.
uint64_t remapStep(uint64_t mapped) { return std::max<uint64_t>(uint64_t(1) << 20, mapped / 16); }

}  // namespace

dbOsFile::~dbOsFile() {
    endMapping();
    if (fd >= 0) ::close(fd);
}

void dbOsFile::startMapping() {
    endMapping();
    if (systemPageSize == 0 || dbPageSize % systemPageSize != 0) return;
    // The whole range a file of the space can hold is reserved once, so the
    // mapping grows in place: its address never changes while the file is
    // open and no reader can be left with a stale one.
    void* range = mmap(nullptr, dbMaxSpace, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return;
    armBusHandler();
    slot = takeRangeSlot(static_cast<byte*>(range));
    if (slot < 0) {
        munmap(range, dbMaxSpace);
        return;
    }
    mapBase = static_cast<byte*>(range);
    mapped.store(0, std::memory_order_release);
    knownEnd.store(0, std::memory_order_relaxed);
    remap();
}

void dbOsFile::endMapping() {
    if (!mapBase) return;
    mapped.store(0, std::memory_order_release);
    munmap(mapBase, dbMaxSpace);
    mappedRanges[slot].store(nullptr, std::memory_order_release);
    slot = -1;
    mapBase = nullptr;
}

uint64_t dbOsFile::mappedFor(uint64_t end) {
    if (rangeCut[slot].load(std::memory_order_acquire)) {
        rangeCut[slot].store(false, std::memory_order_relaxed);
        return remap(true);
    }
    uint64_t m = mapped.load(std::memory_order_acquire);
    if (end > m && knownEnd.load(std::memory_order_relaxed) >= m + remapStep(m)) m = remap();
    return m;
}

const byte* dbOsFile::lendPage(offs_t pos) {
    if (!mapBase) return nullptr;
    if (!lending) return nullptr;
    return uint64_t(pos) + dbPageSize <= mappedFor(uint64_t(pos) + dbPageSize) ? mapBase + pos : nullptr;
}

uint64_t dbOsFile::remap(bool whole) {
    std::lock_guard<std::mutex> hold(remapLock);
    uint64_t now = mapped.load(std::memory_order_relaxed);
    struct stat st;
    if (::fstat(fd, &st) != 0) return now;
    uint64_t length = uint64_t(st.st_size);
    knownEnd.store(length, std::memory_order_relaxed);
    uint64_t want = std::min(length, dbMaxSpace) / dbPageSize * dbPageSize;
    shrinkMapping(want);
    // A page of zeros the handler put in place of one the file had lost, or
    // could not read, must not outlive the fault: the file's own pages go
    // back over all of the mapped part.
    uint64_t from = whole ? 0 : std::min(now, want);
    if (want > from) {
        if (mmap(mapBase + from, want - from, PROT_READ, MAP_SHARED | MAP_FIXED, fd, off_t(from)) != MAP_FAILED) {
            mapped.store(want, std::memory_order_release);
        } else {
            shrinkMapping(0);  // what a failed mmap left there is unknown
        }
    }
    return mapped.load(std::memory_order_relaxed);
}

void dbOsFile::shrinkMapping(uint64_t length) {
    uint64_t now = mapped.load(std::memory_order_relaxed);
    if (length >= now) return;
    // Reads and loans stop at the new end before the tail goes back to the
    // reservation; a page lent from the tail before reads zeros from then on.
    mapped.store(length, std::memory_order_release);
    mapZeros(mapBase + length, now - length);
}

int dbOsFile::open(const char* name, int attributes, const dbLockWait& wait) {
    // Not blocking, so that opening a pipe without a writer does not hang
    // before its kind is known.
    int flags = O_CLOEXEC | O_NONBLOCK;
    if (attributes & readOnly) {
        flags |= O_RDONLY;
    } else {
        flags |= O_RDWR;
        if (!(attributes & mustExist)) flags |= O_CREAT;
        if (attributes & truncate) flags |= O_TRUNC;
    }
    // Lock before truncating, so a second writer never empties a file in use.
    int f = ::open(name, flags & ~O_TRUNC, 0644);
    if (f < 0) return errno;
    auto fail = [f](int err) {
        ::close(f);
        return err;
    };
    struct stat st;
    if (::fstat(f, &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return fail(ENODEV);
    if (::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) & ~O_NONBLOCK) != 0) return fail(errno);
    if (!(attributes & besideWriter)) {
        if (int err = dbLockFile(f, (attributes & readOnly) != 0, wait)) return fail(err);
    }
    lending = !(attributes & besideWriter);
    if ((flags & O_TRUNC) && ::ftruncate(f, 0) != 0) return fail(errno);
    if (attributes & sequential) posix_fadvise(f, 0, 0, POSIX_FADV_SEQUENTIAL);
    else posix_fadvise(f, 0, 0, POSIX_FADV_RANDOM);
    endMapping();
    if (fd >= 0) ::close(fd);
    fd = f;
    // Files of segments stay with pread: their parts change as segments fill.
    if (typeid(*this) == typeid(dbOsFile) && !(attributes & noBuffering)) startMapping();
    return 0;
}

std::string dbOsFile::describeOpenFailure(const char* name, int code, int attributes) {
    if (!*name) return "the path is empty";
    std::string text = std::string(name) + ": ";
    switch (code) {
        case EBUSY:
            return text + "locked by another process";
        case ETIMEDOUT:
            return text + "timed out waiting for the lock held by another process";
        case EISDIR:
            return text + "is a directory";
        case ENODEV:
            return text + "is not a regular file";
        case EACCES:
        case EPERM:
            return text + "permission denied";
        case EROFS:
            return text + "read-only file system";
        case ENOTDIR:
            return text + "a part of the path is not a folder";
        case ENOENT: {
            // Opens that may create fail so only when the folder is missing.
            if (!(attributes & (readOnly | mustExist))) return text + "no such folder";
            std::string folder = name;
            size_t slash = folder.find_last_of('/');
            folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
            struct stat st;
            return text + (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? "no such file" : "no such folder");
        }
        default: {
            char buf[256];
            return text + dbFile::errorText(code, buf, sizeof buf);
        }
    }
}

int dbOsFile::write(offs_t pos, const void* buf, size_t size) {
    if (fd < 0) return EBADF;
    const char* p = static_cast<const char*>(buf);
    uint64_t end = uint64_t(pos) + size;
    if (end > knownEnd.load(std::memory_order_relaxed)) knownEnd.store(end, std::memory_order_relaxed);
    return transfer([&](size_t done) { return ::pwrite(fd, p + done, size - done, off_t(pos) + off_t(done)); }, size);
}

int dbOsFile::read(offs_t pos, void* buf, size_t size) {
    if (fd < 0) return EBADF;
    if (mapBase) {
        uint64_t m = mappedFor(uint64_t(pos) + size);
        if (uint64_t(pos) + size <= m) {
            if (copyFromMapping(buf, mapBase + pos, size, mapBase, m)) return 0;
            // The file was cut short under the mapping, or the page could
            // not be read: map what the file holds now, and let pread answer.
            remap(true);
        }
    }
    char* p = static_cast<char*>(buf);
    return transfer([&](size_t done) { return ::pread(fd, p + done, size - done, off_t(pos) + off_t(done)); }, size);
}

int dbOsFile::writePages(offs_t pos, const byte* const* pages, size_t n, size_t& done) {
    // A derived file sees every page through its own write.
    if (typeid(*this) != typeid(dbOsFile) || fd < 0) return dbFile::writePages(pos, pages, n, done);
    done = 0;
    uint64_t end = uint64_t(pos) + uint64_t(n) * dbPageSize;
    if (end > knownEnd.load(std::memory_order_relaxed)) knownEnd.store(end, std::memory_order_relaxed);
    constexpr size_t maxVectors = 64;
    while (done < n) {
        iovec iov[maxVectors];
        size_t m = std::min(n - done, maxVectors);
        for (size_t k = 0; k < m; k++) iov[k] = {const_cast<byte*>(pages[done + k]), dbPageSize};
        ssize_t w = ::pwritev(fd, iov, int(m), off_t(pos) + off_t(done * dbPageSize));
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno ? errno : EIO;
        }
        if (w == 0) return -1;
        done += size_t(w) / dbPageSize;
        if (size_t rest = size_t(w) % dbPageSize) {  // finish a page cut short
            offs_t at = pos + offs_t(done * dbPageSize + rest);
            if (int rc = dbOsFile::write(at, pages[done] + rest, dbPageSize - rest)) return rc;
            done++;
        }
    }
    return 0;
}

int dbOsFile::length(uint64_t& size) const {
    struct stat st;
    if (fd < 0) return EBADF;
    if (::fstat(fd, &st) != 0) return errno;
    size = uint64_t(st.st_size);
    return 0;
}

int dbOsFile::flush() {
    if (fd < 0) return EBADF;
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

int dbOsFile::close() {
    endMapping();
    if (fd < 0) return 0;
    // Linux releases the descriptor even when close reports an error.
    int rc = ::close(fd) == 0 || errno == EINTR ? 0 : errno;
    fd = -1;
    return rc;
}

int dbOsFile::setSize(offs_t size) {
    if (fd < 0) return EBADF;
    if (mapBase) {
        // No page of the mapping may lie past the end the file is cut to.
        std::lock_guard<std::mutex> hold(remapLock);
        shrinkMapping(uint64_t(size) / dbPageSize * dbPageSize);
        knownEnd.store(size, std::memory_order_relaxed);
    }
    return ::ftruncate(fd, off_t(size)) == 0 ? 0 : errno;
}
