#include "os/osfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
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

}  // namespace

dbOsFile::~dbOsFile() {
    if (fd >= 0) ::close(fd);
}

int dbOsFile::open(const char* name, int attributes) {
    int flags = O_CLOEXEC;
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
    if (::flock(f, ((attributes & readOnly) ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        int err = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(f);
        return err;
    }
    if ((flags & O_TRUNC) && ::ftruncate(f, 0) != 0) {
        int err = errno;
        ::close(f);
        return err;
    }
    if (attributes & sequential) posix_fadvise(f, 0, 0, POSIX_FADV_SEQUENTIAL);
    else posix_fadvise(f, 0, 0, POSIX_FADV_RANDOM);
    if (fd >= 0) ::close(fd);
    fd = f;
    return 0;
}

int dbOsFile::write(offs_t pos, const void* buf, size_t size) {
    if (fd < 0) return EBADF;
    const char* p = static_cast<const char*>(buf);
    return transfer([&](size_t done) { return ::pwrite(fd, p + done, size - done, off_t(pos) + off_t(done)); }, size);
}

int dbOsFile::read(offs_t pos, void* buf, size_t size) {
    if (fd < 0) return EBADF;
    char* p = static_cast<char*>(buf);
    return transfer([&](size_t done) { return ::pread(fd, p + done, size - done, off_t(pos) + off_t(done)); }, size);
}

int dbOsFile::writePages(offs_t pos, const byte* const* pages, size_t n, size_t& done) {
    // A derived file sees every page through its own write.
    if (typeid(*this) != typeid(dbOsFile) || fd < 0) return dbFile::writePages(pos, pages, n, done);
    done = 0;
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
    if (fd < 0) return 0;
    // Linux releases the descriptor even when close reports an error.
    int rc = ::close(fd) == 0 || errno == EINTR ? 0 : errno;
    fd = -1;
    return rc;
}

int dbOsFile::setSize(offs_t size) {
    if (fd < 0) return EBADF;
    return ::ftruncate(fd, off_t(size)) == 0 ? 0 : errno;
}
