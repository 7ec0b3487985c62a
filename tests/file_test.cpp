// The operating-system file: transfers and their result codes, open modes,
// the writer lock (also across processes), and errorText.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/scratch.h"
#include "os/osfile.h"

namespace {

class FileTest : public ::testing::Test {
protected:
    scratch::Dir dir;
    std::string path = dir.file("f.bin");
};

TEST_F(FileTest, ReadsAtOrPastTheEndGiveMinusOneWithTheBytesBeforeTheEnd) {
    std::vector<uint8_t> content(100);
    for (size_t i = 0; i < content.size(); i++) content[i] = uint8_t(i + 1);
    scratch::writeFile(path, content);
    dbOsFile f;
    ASSERT_EQ(f.open(path.c_str(), 0), 0);
    uint8_t buf[200];
    memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(f.read(0, buf, 100), 0);
    EXPECT_EQ(memcmp(buf, content.data(), 100), 0);
    EXPECT_EQ(f.read(100, buf, 10), -1);
    EXPECT_EQ(f.read(5000, buf, 10), -1);
    memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(f.read(50, buf, 100), -1);
    EXPECT_EQ(memcmp(buf, content.data() + 50, 50), 0);
    EXPECT_EQ(buf[50], 0xAA);
}

TEST_F(FileTest, WritesBeyondTheEndExtendTheFile) {
    dbOsFile f;
    ASSERT_EQ(f.open(path.c_str(), 0), 0);
    const char data[] = "tail";
    EXPECT_EQ(f.write(10000, data, 4), 0);
    EXPECT_EQ(f.flush(), 0);
    auto bytes = scratch::readFile(path);
    ASSERT_EQ(bytes.size(), 10004u);
    EXPECT_EQ(memcmp(bytes.data() + 10000, data, 4), 0);
}

TEST_F(FileTest, OpenModes) {
    dbOsFile ro;
    EXPECT_EQ(ro.open(path.c_str(), dbFile::readOnly), ENOENT);
    EXPECT_FALSE(ro.isOpen());
    EXPECT_FALSE(std::filesystem::exists(path));

    {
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
    EXPECT_NE(f.read(0, &b, 1), 0);
    EXPECT_NE(f.read(0, &b, 1), -1);
}

TEST_F(FileTest, ErrorTexts) {
    char buf[128];
    EXPECT_STREQ(dbFile::errorText(0, buf, sizeof buf), "No error");
    EXPECT_STREQ(dbFile::errorText(-1, buf, sizeof buf), "Transfer less bytes than specified");
    EXPECT_STREQ(dbFile::errorText(ENOENT, buf, sizeof buf), strerror(ENOENT));
    EXPECT_STREQ(dbFile::errorText(100000, buf, sizeof buf), "unknown error 100000");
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
    EXPECT_NE(second.open(path.c_str(), dbFile::truncate), 0);
    EXPECT_EQ(std::filesystem::file_size(path), 4u) << "a refused truncating open must not empty the file";
    EXPECT_NE(second.open(path.c_str(), dbFile::readOnly), 0);

    // Another process is refused as well.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dbOsFile other;
        _exit(other.open(path.c_str(), 0) != 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process could open the file for writing";

    first.close();
    EXPECT_EQ(second.open(path.c_str(), 0), 0);
}

TEST_F(FileTest, ReadersShareTheFileButExcludeAWriter) {
    scratch::writeFile(path, {1, 2, 3});
    dbOsFile a, b, w;
    ASSERT_EQ(a.open(path.c_str(), dbFile::readOnly), 0);
    EXPECT_EQ(b.open(path.c_str(), dbFile::readOnly), 0);
    EXPECT_NE(w.open(path.c_str(), 0), 0);
}

}  // namespace
