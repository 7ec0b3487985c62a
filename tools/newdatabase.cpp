/*
 * Chooses where a new database is built, then either puts it in place or undoes it. The order is
 * prepare(), a build at path() that is closed again, then complete(); the destructor cleans up
 * unless complete() has set done. An empty temporary means a build in place, and files then holds
 * what is needed to restore the earlier state. Otherwise the build lives under the temporary name
 * until complete() flushes and renames it.
 */
#include "newdatabase.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "model.h"

namespace {

// Moves from to to unless to exists. Not every file system knows the
// flag; a hard link does the same, and a plain rename is the last resort.
int renameNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // These two errors mean that the flag is not supported here. Others, EEXIST among them, go
    // back to the caller in errno.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::link(from, to) == 0) return ::unlink(from);
    if (errno != EPERM && errno != EOPNOTSUPP) return -1;
    return ::rename(from, to);
}

// The folder of a path, as a path.
std::string folderOf(const std::string& path) {
    // "a/b" gives "a", "b" gives "." and "/b" gives "/", where a plain cut at the slash would
    // leave an empty path.
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void syncPath(const char* path, int flags) {
    int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool holdsCommittedData(const char* path) {
    // A missing or empty file is settled here, without opening a database.
    if (!holdsData(path)) return false;
    auto db = openForReading(path);
    if (!db) return true;
    dbCriticalSection cs(*db);
    const dbRoot& r = db->committedRoot();
    return r.rootObject != 0 || r.classDescList != 0 || r.indexUsed > dbFirstUserId;
}

// After a prepare() that returned false, temporary and files are both empty, so the existing
// database is not touched.
NewDatabase::~NewDatabase() {
    if (done) return;
    if (!temporary.empty()) {
        ::unlink(temporary.c_str());
        return;
    }
    for (const File& f : files) {
        if (!f.existed) ::unlink(f.name.c_str());
        else if (::truncate(f.name.c_str(), off_t(f.size)) != 0) perror(f.name.c_str());
    }
}

bool NewDatabase::prepare(std::string& why) {
    if (holdsCommittedData(target.c_str())) {
        why = target + " exists; import builds a new database";
        return false;
    }
    size_t slash = target.rfind('/');
    std::string base = target.substr(slash == std::string::npos ? 0 : slash + 1);
    bool plain = target[0] != '@' && !base.empty();
    struct stat st;
    // lstat sees a symbolic link as itself, which makes plain false; a rename over the link would
    // replace the link and not the file behind it.
    if (plain && ::lstat(target.c_str(), &st) == 0) {
        plain = S_ISREG(st.st_mode);
        replaces = true;
        mode = st.st_mode & 07777;
    }
    if (!plain) {
        for (const DatabaseFile& f : databaseFiles(target.c_str())) {
            // Taken before the build opens the files, since the destructor cuts back to these
            // sizes. A file that existed with 0 bytes is emptied again, not removed.
            bool existed = ::stat(f.name.c_str(), &st) == 0;
            files.push_back({f.name, existed, existed ? uint64_t(st.st_size) : 0});
        }
        return true;
    }
    std::string prefix = "." + base + ".import-";
    removeStaleTemporaries(folderOf(target), prefix);
    // For "data/x.db" and process 42 this is "data/.x.db.import-42". Staying in the target's
    // folder keeps the later rename within one file system.
    temporary = target.substr(0, slash == std::string::npos ? 0 : slash + 1) + prefix + std::to_string(getpid());
    ::unlink(temporary.c_str());  // left by an earlier process of the same number
    return true;
}

void NewDatabase::removeStaleTemporaries(const std::string& folder, const std::string& prefix) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        unsigned long long pid;
        if (!parseUnsigned(name.substr(prefix.size()), pid) || pid == unsigned(getpid())) continue;
        // A live process may still build there: it holds the file's lock
        // once its open is done, and exists before that.
        if (pid <= unsigned(INT32_MAX) && (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)) continue;
        std::string path = folder + "/" + name;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // LOCK_NB fails at once when another process holds the lock, and the file is then left
        // alone.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(dir);
}

bool NewDatabase::complete(std::string& why) {
    if (temporary.empty()) {
        done = true;
        return true;
    }
    int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    // The data is flushed before the rename, or a crash could leave the target's name on a file
    // not fully written. Permissions are set here too, so the target never appears with the wrong
    // ones.
    if (fd < 0 || ::fsync(fd) != 0 || (replaces && ::fchmod(fd, mode) != 0)) {
        why = "cannot flush " + temporary + ": " + strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    if ((replaces ? ::rename(temporary.c_str(), target.c_str()) : renameNoReplace(temporary.c_str(), target.c_str())) !=
        0) {
        why = errno == EEXIST ? target + " was created by another program while the import ran"
                              : "cannot rename " + temporary + " to " + target + ": " + strerror(errno);
        return false;
    }
    // From here the temporary name is gone and the destructor must do nothing. A failed sync of
    // the folder is ignored, as the rename has already happened.
    done = true;
    syncPath(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY);  // the rename itself
    return true;
}
