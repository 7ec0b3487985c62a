// The operating-system file: transfers and their result codes, open modes,
// the writer lock (also across processes), reads through the mapping, and
// errorText.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/scratch.h"
#include "os/osfile.h"

namespace {

// Runs dbOsFile against real files in a scratch directory and checks its result codes against what
// a second route shows: std::filesystem, the scratch helpers or a forked child. gtest builds a new
// fixture for each test, so path belongs to one test and names nothing until that test creates the
// file. The mapping tests build their files from pageBytes, whose content can be recomputed for
// comparison, and use truncateElsewhere to shorten a file without the open object taking part.
// Scope matters throughout: an open object holds its lock, so it has to be closed or destroyed
// before a conflicting open can succeed.
class FileTest : public ::testing::Test {
protected:
    scratch::Dir dir;
    // Must stay below dir: members are initialized in declaration order, and this initializer
    // calls dir.
    std::string path = dir.file("f.bin");
};

TEST_F(FileTest, ReadsAtOrPastTheEndGiveMinusOneWithTheBytesBeforeTheEnd) {
    std::vector<uint8_t> content(100);
    // The values run from 1 to 100, so none equals the 0xAA (170) fill used below to spot bytes
    // that were not written.
    for (size_t i = 0; i < content.size(); i++) content[i] = uint8_t(i + 1);
    scratch::writeFile(path, content);
    dbOsFile f;
    ASSERT_EQ(f.open(path.c_str(), 0), 0);
    uint8_t buf[200];
    memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(f.read(0, buf, 100), 0);
    EXPECT_EQ(memcmp(buf, content.data(), 100), 0);
    // An offset equal to the size is already past the last byte, so it counts as a short transfer
    // and not as an empty success.
    EXPECT_EQ(f.read(100, buf, 10), -1);
    EXPECT_EQ(f.read(5000, buf, 10), -1);
    memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(f.read(50, buf, 100), -1);
    EXPECT_EQ(memcmp(buf, content.data() + 50, 50), 0);
    // Of the 100 bytes asked for at offset 50 only 50 exist. They land in buf[0] to buf[49], and
    // the rest of the buffer keeps its fill.
    EXPECT_EQ(buf[50], 0xAA);
}

TEST_F(FileTest, WritesBeyondTheEndExtendTheFile) {
    dbOsFile f;
    ASSERT_EQ(f.open(path.c_str(), 0), 0);
    const char data[] = "tail";
    // The length 4 leaves out the literal's terminator. Starting at 10000 in an empty file, the
    // write ends at 10004, the size expected below.
    EXPECT_EQ(f.write(10000, data, 4), 0);
    EXPECT_EQ(f.flush(), 0);
    auto bytes = scratch::readFile(path);
    ASSERT_EQ(bytes.size(), 10004u);
    EXPECT_EQ(memcmp(bytes.data() + 10000, data, 4), 0);
}

TEST_F(FileTest, OpenModes) {
    dbOsFile ro;
    // A read-only open must not create the file, unlike the plain open in the next block.
    EXPECT_EQ(ro.open(path.c_str(), dbFile::readOnly), ENOENT);
    EXPECT_FALSE(ro.isOpen());
    EXPECT_FALSE(std::filesystem::exists(path));

    {
        // Each block ends the life of its object, which releases the file for the next open.
        dbOsFile rw;
        ASSERT_EQ(rw.open(path.c_str(), 0), 0);
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
        EXPECT_EQ(rw.write(0, "abcdef", 6), 0);
    }
    {
        dbOsFile keep;
        ASSERT_EQ(keep.open(path.c_str(), 0), 0);
        EXPECT_EQ(std::filesystem::file_size(path), 6u);
    }
    {
        dbOsFile reader;
        ASSERT_EQ(reader.open(path.c_str(), dbFile::readOnly | dbFile::truncate), 0);
        EXPECT_EQ(std::filesystem::file_size(path), 6u) << "truncate is ignored with readOnly";
        EXPECT_NE(reader.write(0, "x", 1), 0);
    }
    {
        dbOsFile t;
        ASSERT_EQ(t.open(path.c_str(), dbFile::truncate), 0);
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
    }
}

TEST_F(FileTest, CloseIsHarmlessWhenNotOpen) {
    dbOsFile never;
    EXPECT_EQ(never.close(), 0);
    dbOsFile f;
    ASSERT_EQ(f.open(path.c_str(), 0), 0);
    EXPECT_EQ(f.close(), 0);
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(f.close(), 0);
    uint8_t b;
    // A closed file has to answer with a code other than -1, so that a caller can tell it from a
    // read past the end.
    EXPECT_NE(f.read(0, &b, 1), 0);
    EXPECT_NE(f.read(0, &b, 1), -1);
}

TEST_F(FileTest, ErrorTexts) {
    char buf[128];
    EXPECT_STREQ(dbFile::errorText(0, buf, sizeof buf), "No error");
    EXPECT_STREQ(dbFile::errorText(-1, buf, sizeof buf), "Transfer less bytes than specified");
    EXPECT_STREQ(dbFile::errorText(ENOENT, buf, sizeof buf), strerror(ENOENT));
    EXPECT_STREQ(dbFile::errorText(100000, buf, sizeof buf), "unknown error 100000");
    // Unknown codes are printed as unsigned 32-bit numbers: 4294967296 - 5 = 4294967291.
    EXPECT_STREQ(dbFile::errorText(-5, buf, sizeof buf), "unknown error 4294967291");
    // Cut to the buffer and always terminated.
    char small[6];
    memset(small, 'z', sizeof small);
    EXPECT_STREQ(dbFile::errorText(0, small, sizeof small), "No er");
}

TEST_F(FileTest, ASecondWriterIsRefusedWhileTheFileIsOpen) {
    dbOsFile first;
    ASSERT_EQ(first.open(path.c_str(), 0), 0);
    ASSERT_EQ(first.write(0, "data", 4), 0);

    dbOsFile second;
    EXPECT_NE(second.open(path.c_str(), 0), 0);
    // The refusal has to come before the truncation takes effect, which the size check after it
    // proves.
    EXPECT_NE(second.open(path.c_str(), dbFile::truncate), 0);
    EXPECT_EQ(std::filesystem::file_size(path), 4u) << "a refused truncating open must not empty the file";
    EXPECT_NE(second.open(path.c_str(), dbFile::readOnly), 0);

    // Another process is refused as well.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dbOsFile other;
        // _exit ends the child without running the fixture's destructors or gtest's exit work,
        // which belong to the parent. Status 0 means the open was refused.
        _exit(other.open(path.c_str(), 0) != 0 ? 0 : 1);
    }
    int status = 0;
    // Waiting here keeps the first writer open for as long as the child is trying.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process could open the file for writing";

    // Closing gives up the lock, and an object whose opens were refused can still be used for a
    // new one.
    first.close();
    EXPECT_EQ(second.open(path.c_str(), 0), 0);
}

TEST_F(FileTest, ReadersShareTheFileButExcludeAWriter) {
    scratch::writeFile(path, {1, 2, 3});
    dbOsFile a, b, w;
    ASSERT_EQ(a.open(path.c_str(), dbFile::readOnly), 0);
    EXPECT_EQ(b.open(path.c_str(), dbFile::readOnly), 0);
    // Both readers are still open here, so the writer meets a shared hold on the file.
    EXPECT_NE(w.open(path.c_str(), 0), 0);
}

// Page p of a test file: every byte names the page and its offset.
std::vector<uint8_t> pageBytes(size_t p) {
    std::vector<uint8_t> page(dbPageSize);
    // The sum wraps at 256. Page 1 starts with 31 and page 7 with 217, so a read served from a
    // neighbouring page does not match.
    for (size_t i = 0; i < page.size(); i++) page[i] = uint8_t(p * 31 + i);
    return page;
}

std::vector<uint8_t> pagesFile(size_t n, size_t tail = 0) {
    std::vector<uint8_t> bytes;
    for (size_t p = 0; p < n; p++) {
        auto page = pageBytes(p);
        bytes.insert(bytes.end(), page.begin(), page.end());
    }
    // A tail shorter than a page makes a partial last page, and its constant 0x5A sets it apart
    // from the counting pattern. pagesFile(3, 100) gives three whole pages and 100 more bytes.
    bytes.insert(bytes.end(), tail, uint8_t(0x5A));
    return bytes;
}

// Another process cuts the file short, as the advisory lock cannot stop.
void truncateElsewhere(const std::string& path, off_t size) {
    // The child cuts the file by path and is waited for, so the file is already short on return
    // while the caller's dbOsFile has been told nothing.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(::truncate(path.c_str(), size) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(FileTest, MappedReadsSeeEveryWriteAndLeaveThePartialLastPageToPread) {
    scratch::writeFile(path, pagesFile(3, 100));
    dbOsFile f;
    ASSERT_EQ(f.open(path.c_str(), 0), 0);
    ASSERT_EQ(f.mappedLength(), 3 * dbPageSize) << "whole pages the file holds, and no more";
    std::vector<uint8_t> buf(2 * dbPageSize);
    ASSERT_EQ(f.read(dbPageSize, buf.data(), dbPageSize), 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + dbPageSize, pageBytes(1).begin()));

    // A positioned write is seen by the next read of the same bytes.
    auto other = pageBytes(7);
    // The write covers bytes 8 to 71 of page 1. Byte 7, checked below, must keep its old value.
    ASSERT_EQ(f.write(dbPageSize + 8, other.data(), 64), 0);
    ASSERT_EQ(f.read(dbPageSize, buf.data(), dbPageSize), 0);
    EXPECT_TRUE(std::equal(buf.begin() + 8, buf.begin() + 72, other.begin()));
    EXPECT_EQ(buf[7], pageBytes(1)[7]);

    // Reads that reach the partial last page or past the end answer as pread.
    memset(buf.data(), 0xAA, buf.size());
    // This read ends exactly at the end of the file, so it is complete and gives 0. The next one
    // asks for a full second page and comes up short.
    EXPECT_EQ(f.read(2 * dbPageSize, buf.data(), dbPageSize + 100), 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + dbPageSize, pageBytes(2).begin()));
    EXPECT_EQ(buf[dbPageSize + 99], 0x5A);
    EXPECT_EQ(f.read(2 * dbPageSize, buf.data(), 2 * dbPageSize), -1);
    EXPECT_EQ(f.read(offs_t(10 * dbPageSize), buf.data(), 10), -1);
}

TEST_F(FileTest, TheMappingGrowsWithTheFileAndShrinksBeforeItIsCut) {
    dbOsFile f;
    ASSERT_EQ(f.open(path.c_str(), 0), 0);
    EXPECT_EQ(f.mappedLength(), 0u);
    constexpr size_t n = 600;  // past the step at which a read remaps
    for (size_t p = 0; p < n; p++) {
        auto page = pageBytes(p);
        ASSERT_EQ(f.write(offs_t(p * dbPageSize), page.data(), dbPageSize), 0);
    }
    std::vector<uint8_t> buf(dbPageSize);
    for (size_t p = 0; p < n; p++) {
        ASSERT_EQ(f.read(offs_t(p * dbPageSize), buf.data(), dbPageSize), 0) << "page " << p;
        ASSERT_EQ(buf, pageBytes(p)) << "page " << p;
    }
    EXPECT_EQ(f.mappedLength(), n * dbPageSize);

    // The 10 bytes left over do not make a whole page, so the mapping ends after page 2.
    ASSERT_EQ(f.setSize(offs_t(3 * dbPageSize + 10)), 0);
    EXPECT_EQ(f.mappedLength(), 3 * dbPageSize);
    EXPECT_EQ(f.read(offs_t(100 * dbPageSize), buf.data(), dbPageSize), -1);
    ASSERT_EQ(f.read(offs_t(2 * dbPageSize), buf.data(), dbPageSize), 0);
    EXPECT_EQ(buf, pageBytes(2));
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(f.mappedLength(), 0u);
}

TEST_F(FileTest, AFileCutShortByAnotherProcessGivesShortReadsNotABusError) {
    // Both open modes are tried. The file is written anew on each pass because the pass before
    // left it with two pages.
    for (int attributes : {0, int(dbFile::readOnly)}) {
        SCOPED_TRACE(attributes);
        scratch::writeFile(path, pagesFile(16));
        dbOsFile f;
        ASSERT_EQ(f.open(path.c_str(), attributes), 0);
        ASSERT_EQ(f.mappedLength(), 16 * dbPageSize);
        std::vector<uint8_t> buf(dbPageSize);
        ASSERT_EQ(f.read(offs_t(10 * dbPageSize), buf.data(), dbPageSize), 0);
        truncateElsewhere(path, off_t(2 * dbPageSize));
        // Still mapped: the copy faults, and pread gives the answer.
        EXPECT_EQ(f.read(offs_t(10 * dbPageSize), buf.data(), dbPageSize), -1);
        // The failed read also brings the mapping down to the whole pages that are left.
        EXPECT_EQ(f.mappedLength(), 2 * dbPageSize);
        ASSERT_EQ(f.read(dbPageSize, buf.data(), dbPageSize), 0);
        EXPECT_EQ(buf, pageBytes(1));
    }
}

TEST_F(FileTest, LentPagesAreWholePagesOfTheMappingAndReadZerosOnceCutShort) {
    scratch::writeFile(path, pagesFile(16, 100));
    dbOsFile f;
    ASSERT_EQ(f.open(path.c_str(), 0), 0);
    const byte* page = f.lendPage(offs_t(10 * dbPageSize));
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(std::equal(page, page + dbPageSize, pageBytes(10).begin()));
    EXPECT_EQ(f.lendPage(offs_t(16 * dbPageSize)), nullptr) << "the partial last page";
    EXPECT_EQ(f.lendPage(offs_t(40 * dbPageSize)), nullptr);
    // A write shows in a page lent before.
    ASSERT_EQ(f.write(offs_t(10 * dbPageSize), "new", 3), 0);
    EXPECT_EQ(memcmp(page, "new", 3), 0);

    truncateElsewhere(path, off_t(2 * dbPageSize));
    // volatile makes each check load from memory again. Without it the compiler could reuse a
    // value, since nothing it sees changes the page.
    volatile const byte* lost = page;
    EXPECT_EQ(lost[0], 0) << "a page the file lost reads as zeros";
    EXPECT_EQ(lost[dbPageSize - 1], 0);
    EXPECT_EQ(f.lendPage(offs_t(10 * dbPageSize)), nullptr);
    EXPECT_EQ(f.mappedLength(), 2 * dbPageSize);
    // The address must stay readable after the mapping shrinks, because a borrower may still hold
    // the pointer.
    EXPECT_EQ(lost[1], 0) << "and keeps reading so once the mapping is cut back";
    const byte* kept = f.lendPage(dbPageSize);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(std::equal(kept, kept + dbPageSize, pageBytes(1).begin()));

    // Zeros stand in for a lost page only until the owner's next call: once
    // the file holds the page again, its bytes are read, not the zeros.
    truncateElsewhere(path, 0);
    volatile const byte* gone = kept;
    EXPECT_EQ(gone[0], 0);
    scratch::writeFile(path, pagesFile(16));
    const byte* back = f.lendPage(dbPageSize);
    // The page comes back at the same address, so a pointer lent earlier refers to the restored
    // bytes.
    ASSERT_EQ(back, kept);
    EXPECT_TRUE(std::equal(back, back + dbPageSize, pageBytes(1).begin()));
    EXPECT_EQ(f.mappedLength(), 16 * dbPageSize);
    std::vector<uint8_t> buf(dbPageSize);
    ASSERT_EQ(f.read(offs_t(10 * dbPageSize), buf.data(), dbPageSize), 0);
    EXPECT_EQ(buf, pageBytes(10));
}

TEST_F(FileTest, ADerivedFileIsNotMapped) {
    // Files of segments derive from this one and keep to pread.
    struct Part : dbOsFile {};
    // Part adds nothing to its base, so being a derived type is the only difference from the
    // mapped files above. Page 0 exists, yet it is not lent, while reads still work.
    scratch::writeFile(path, pagesFile(4));
    Part part;
    ASSERT_EQ(part.open(path.c_str(), 0), 0);
    EXPECT_EQ(part.mappedLength(), 0u);
    EXPECT_EQ(part.lendPage(0), nullptr);
    std::vector<uint8_t> buf(dbPageSize);
    ASSERT_EQ(part.read(offs_t(3 * dbPageSize), buf.data(), dbPageSize), 0);
    EXPECT_EQ(buf, pageBytes(3));
}

// A bus error that is not a copy of a mapped read keeps its usual course:
// the handler that was there before runs, or the process ends.
void touchCutMapping(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, off_t(dbPageSize)) != 0) _exit(10);
    // This mapping is made directly with mmap, so a fault in it lies outside anything dbOsFile
    // mapped. Cutting the file to zero leaves the page with nothing behind it, and touching it
    // raises SIGBUS.
    void* m = mmap(nullptr, dbPageSize, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(11);
    // volatile keeps the read below in the program although its value is dropped.
    volatile const uint8_t* p = static_cast<const uint8_t*>(m);
    (void)p[0];
    // Reached only if the read raised no fatal signal. Status 12 differs from the 3 that
    // hostBusHandler gives.
    _exit(12);
}

// The handler must not return, since the faulting read would then run again. _exit may be called
// from a signal handler.
void hostBusHandler(int) { _exit(3); }

TEST_F(FileTest, OtherBusErrorsReachTheHandlerBeforeOrEndTheProcess) {
    // In this style the child starts the test program afresh and runs this test from its
    // beginning, so signal handlers left by earlier tests are not carried over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    scratch::writeFile(path, pagesFile(2));
    std::string other = dir.file("other.bin");
    // The host's handler is set before the file is opened, so it is the earlier one that must
    // still be reached. A setup failure leaves with 20, which does not match 3.
    EXPECT_EXIT(
        {
            signal(SIGBUS, hostBusHandler);
            dbOsFile f;
            if (f.open(path.c_str(), 0) != 0 || f.mappedLength() == 0) _exit(20);
            touchCutMapping(other);
        },
        testing::ExitedWithCode(3), "");
    // With no handler of the host's, the signal has to end the process. A failed setup leaves with
    // 0 here, because EXPECT_DEATH does not accept a clean exit as a death.
    EXPECT_DEATH(
        {
            dbOsFile f;
            if (f.open(path.c_str(), 0) != 0 || f.mappedLength() == 0) _exit(0);
            touchCutMapping(other);
        },
        "");
}

// Hosts that install a SIGBUS handler of their own after the engine's (as
// Python's faulthandler does). Each open of a mapped file puts the engine's
// handler first again, chaining to the host's; a host handler that was put
// first while a file was open and hands the signal back (restores the
// handler it replaced and raises it again, as faulthandler does) still
// lets the engine mend its fault; and a bus error that is not the engine's
// ends the process after the host's handler, never in a loop.
struct sigaction hostDisplaced;
int hostCalls = 0;
const byte* lentFrom = nullptr;
void install(void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction a = {};
    a.sa_sigaction = handler;
    a.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGBUS, &a, &hostDisplaced);
}
void exitingHost(int, siginfo_t* info, void*) {
    const byte* at = static_cast<const byte*>(info->si_addr);
    _exit(lentFrom && at >= lentFrom && at < lentFrom + dbPageSize ? 4 : 3);
}
void handingBackHost(int sig, siginfo_t*, void*) {
    hostCalls++;
    sigaction(SIGBUS, &hostDisplaced, nullptr);
    raise(sig);
}
void idleHost(int, siginfo_t*, void*) { hostCalls++; }

TEST_F(FileTest, TheEngineKeepsItsBusErrorHandlerBesideAHostsOwn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string second = dir.file("second.bin"), other = dir.file("other.bin");
    scratch::writeFile(path, pagesFile(16));
    scratch::writeFile(second, pagesFile(16));
    // Reads a lent page of the file after another process cut the file
    // short: the engine's handler gives zeros; 5 when the page read
    // otherwise.
    auto readCutPage = [](dbOsFile& f, const std::string& name) {
        lentFrom = f.lendPage(offs_t(10 * dbPageSize));
        if (!lentFrom || ::truncate(name.c_str(), off_t(2 * dbPageSize)) != 0) _exit(20);
        if (static_cast<volatile const byte*>(lentFrom)[0] != 0) _exit(5);
    };
    EXPECT_EXIT(
        {
            dbOsFile first;
            if (first.open(path.c_str(), 0) != 0) _exit(20);
            install(exitingHost);
            dbOsFile again;
            if (again.open(second.c_str(), 0) != 0) _exit(20);
            readCutPage(again, second);  // the host's handler sees it: 4
            touchCutMapping(other);      // not the engine's: the host's, 3
        },
        testing::ExitedWithCode(3), "");
    EXPECT_EXIT(
        {
            dbOsFile f;
            if (f.open(path.c_str(), 0) != 0) _exit(20);
            install(handingBackHost);  // first until the next open
            readCutPage(f, path);
            _exit(hostCalls == 1 ? 7 : 8);
        },
        testing::ExitedWithCode(7), "");
    for (auto host : {idleHost, handingBackHost}) {
        EXPECT_EXIT(
            {
                alarm(20);  // a loop of handlers would end here instead
                dbOsFile first;
                if (first.open(path.c_str(), 0) != 0) _exit(20);
                install(host);
                dbOsFile again;
                if (again.open(second.c_str(), 0) != 0) _exit(20);
                touchCutMapping(other);
                _exit(0);
            },
            testing::KilledBySignal(SIGBUS), "");
    }
}

}  // namespace
