// Segment configuration files, end-to-end segments and striped segments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/errors.h"
#include "os/file.h"
#include "os/multifile.h"
#include "os/raidfile.h"
#include "os/segmentconfig.h"
#include "store/database.h"
#include "vilnor.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Parser

struct Seg {
    std::string name;
    // Counted in pages of 4096 bytes. 0 means that no size was given, which suits the last segment
    // of an end-to-end file and the segments of a striped one.
    uint32_t pages;
    // Byte in the segment's file where its data begins. Whatever lies before it is not the
    // database's to change.
    uint32_t offset;
};

// One parser input with its expected outcome. The fields after the message have defaults, so a
// refused case stops at its message and an accepted one goes on to give the mode, the block size
// and the segments.
struct ParseCase {
    const char* label;
    std::string text;
    const char* message;  // null = accepted
    bool striped = false;
    uint32_t blockSize = dbDefaultRaidBlockSize;
    std::vector<Seg> segments = {};
};

// Builds one name per line without sizes, so two or more of them select striping. names(2) gives
// "s0\ns1\n".
std::string names(int count, const char* suffix = "") {
    std::string text;
    for (int i = 0; i < count; i++) text += "s" + std::to_string(i) + suffix + "\n";
    return text;
}

// The segments that names(count) must parse into: the same names in the same order, each without
// size and offset.
std::vector<Seg> unsized(int count) {
    std::vector<Seg> segs;
    for (int i = 0; i < count; i++) segs.push_back({"s" + std::to_string(i), 0, 0});
    return segs;
}

// The parser's messages are compared as text, so rewording one in the library means changing it
// here too.
const char* const tooMany = "Too much segments";
const char* const noSize = "Segment size was not specified";
const char* const badSize = "Invalid segment size";
const char* const sizeInRaid = "segment size should not be specified for raid";
const char* const noSegment = "File should have at least one segment";
const char* const badName = "Invalid segment name";

// The cases fix how the mode is chosen. A first entry without a size followed by another entry
// selects striping, and so does a block size entry, even after a sized segment. Otherwise the
// segments lie end to end, and just the last may go without a size: "a 10\nb" is accepted, "a
// 10\nb\nc" is not.
TEST(SegmentConfiguration, ParsesEntriesByTheRules) {
    // The longest name accepted. The cases below use it as it stands and with one more character,
    // which is refused.
    const std::string longName(1023, 'n');
    const std::vector<ParseCase> cases = {
        // The three documented examples.
        {"end to end",
         "first.db 25600\nsecond.db 25600\nthird.db\n",
         nullptr,
         false,
         dbDefaultRaidBlockSize,
         {{"first.db", 25600, 0}, {"second.db", 25600, 0}, {"third.db", 0, 0}}},
        {"striped with block size",
         ".RaidBlockSize 65536\na.db\nb.db\nc.db\n",
         nullptr,
         true,
         65536,
         {{"a.db", 0, 0}, {"b.db", 0, 0}, {"c.db", 0, 0}}},
        {"striped with offset",
         "a.db[4096]\nb.db\n",
         nullptr,
         true,
         dbDefaultRaidBlockSize,
         {{"a.db", 0, 4096}, {"b.db", 0, 0}}},
        // Layout of the text and of the tokens.
        {"number on a later line",
         "a.db\n\n\t 3\r\nb.db",
         nullptr,
         false,
         dbDefaultRaidBlockSize,
         {{"a.db", 3, 0}, {"b.db", 0, 0}}},
        {"digits end the number",
         "a.db +10b.db",
         nullptr,
         false,
         dbDefaultRaidBlockSize,
         {{"a.db", 10, 0}, {"b.db", 0, 0}}},
        {"offset then size",
         "a.db[8192] 10\nb.db",
         nullptr,
         false,
         dbDefaultRaidBlockSize,
         {{"a.db", 10, 8192}, {"b.db", 0, 0}}},
        {"text after offset digits ignored",
         "a[12]x] 1 b[zz] 1 c[-0] 1 d[",
         nullptr,
         false,
         dbDefaultRaidBlockSize,
         {{"a", 1, 12}, {"b", 1, 0}, {"c", 1, 0}, {"d", 0, 0}}},
        {"sign without digits is a name",
         "a - b",
         nullptr,
         true,
         dbDefaultRaidBlockSize,
         {{"a", 0, 0}, {"-", 0, 0}, {"b", 0, 0}}},
        {"single striped segment is plain", "a.db[512]", nullptr, false, dbDefaultRaidBlockSize, {{"a.db", 0, 512}}},
        {"block size after a sized segment",
         "a 10\n.RaidBlockSize 8192\nb\nc",
         nullptr,
         true,
         8192,
         {{"a", 10, 0}, {"b", 0, 0}, {"c", 0, 0}}},
        {"64 segments", names(64), nullptr, true, dbDefaultRaidBlockSize, unsized(64)},
        {"65 segments", names(65), tooMany},
        {"block size as 65th entry", names(64) + ".RaidBlockSize 4096", tooMany},
        // Sizes.
        {"empty", "", noSegment},
        {"white space only", " \n\t\r\n", noSegment},
        {"block size only", ".RaidBlockSize 65536\n", noSegment},
        {"second unsized entry", "a 10\nb\nc", noSize},
        {"zero size", "a 0\nb", badSize},
        {"size in raid mode", "a\nb 5", sizeInRaid},
        {"block size in raid mode", "a\n.RaidBlockSize 65536\nb", sizeInRaid},
        {"block size zero", ".RaidBlockSize 0\na\nb", badSize},
        {"block size without number", ".RaidBlockSize\na\nb", badSize},
        {"block size 2^32", ".RaidBlockSize 4294967296 a b", badSize},
        {"block size negative", ".RaidBlockSize -65536 a b", badSize},
        {"block size 2^32-1", ".RaidBlockSize 4294967295 a b", nullptr, true, 4294967295u, {{"a", 0, 0}, {"b", 0, 0}}},
        {"negative size", "a -1 b", badSize},
        {"size of 4 GiB", "a 1048576 b", badSize},
        {"largest size", "a 1048575 b", nullptr, false, dbDefaultRaidBlockSize, {{"a", 1048575, 0}, {"b", 0, 0}}},
        {"number wrapping at 2^64", "a 18446744073709551621 b", badSize},
        {"offset 2^32", "a[4294967296] 1 b", badSize},
        {"offset negative", "a[-1] 1 b", badSize},
        {"largest offset",
         "a[4294967295] 1 b",
         nullptr,
         false,
         dbDefaultRaidBlockSize,
         {{"a", 1, 4294967295u}, {"b", 0, 0}}},
        // Names.
        {"name of 1023 characters",
         longName + " 1 b",
         nullptr,
         false,
         dbDefaultRaidBlockSize,
         {{longName, 1, 0}, {"b", 0, 0}}},
        {"name of 1024 characters", longName + "x 1 b", badName},
        {"name with a NUL", std::string("a\0b 1 c", 7), badName},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh configuration for each case, so no segment or block size carries over from the
        // one before.
        dbSegmentConfiguration config;
        const char* message = dbParseSegmentConfiguration(c.text, config);
        if (c.message != nullptr) {
            ASSERT_NE(message, nullptr);
            EXPECT_STREQ(message, c.message);
            // A refusal must leave no half-read list behind, even when valid entries came before
            // the bad one, as in "a 10\nb\nc".
            EXPECT_TRUE(config.segments.empty());
            continue;
        }
        ASSERT_EQ(message, nullptr) << message;
        EXPECT_EQ(config.striped(), c.striped);
        // Without a block size entry the default must stand, for end-to-end configurations too.
        EXPECT_EQ(config.raidBlockSize, c.blockSize);
        // Fatal on a mismatch, because the loop below indexes both lists by the expected count.
        ASSERT_EQ(config.segments.size(), c.segments.size());
        for (size_t i = 0; i < c.segments.size(); i++) {
            EXPECT_EQ(config.segments[i].name, c.segments[i].name) << i;
            EXPECT_EQ(config.segments[i].pages, c.segments[i].pages) << i;
            EXPECT_EQ(config.segments[i].offset, c.segments[i].offset) << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Files

class SegmentFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vilnor-multifile-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer, and the name is read back from that buffer afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Turns the short names of a test into descriptors with full paths in the test's directory.
    // The list keeps its order, which decides the place of each segment in the logical file.
    std::vector<dbSegmentDescriptor> segs(std::vector<Seg> list) const {
        std::vector<dbSegmentDescriptor> out;
        for (const Seg& s : list) out.push_back({path(s.name), s.pages, s.offset});
        return out;
    }

    // Reads raw bytes, white space included. A file that cannot be opened gives an empty string,
    // just like an empty file, so this cannot tell whether a file exists.
    std::string contents(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::string bytesAt(const std::string& name, size_t pos, size_t n) const {
        std::string all = contents(name);
        // substr throws for a start past the end, so that case returns an empty string and the
        // comparison fails normally. Near the end the result is shorter than n, which lets callers
        // check that nothing follows.
        return pos < all.size() ? all.substr(pos, n) : std::string();
    }
    // Throws if the file does not exist, so a check for size 0 also proves that the file was
    // created.
    uintmax_t sizeOf(const std::string& name) const { return fs::file_size(dir / name); }

    fs::path dir;
};

// Repeats the alphabet from a start chosen by the seed, so text that was shifted, swapped or left
// over from another write shows up. Seed 1 begins at 'H' (1 * 7 = 7), seed 2 at 'O'. Seeds that
// differ by 26 give the same text.
std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char('A' + (seed * 7 + int(i)) % 26);
    return s;
}

TEST_F(SegmentFiles, MultiFileMapsPositionsEndToEnd) {
    // Segment 0: 4096 bytes from file byte 100; segment 1: 8192 bytes; the
    // last one from file byte 50 on.
    auto d = segs({{"m0", 1, 100}, {"m1", 2, 0}, {"m2", 0, 50}});
    dbMultiFile file;
    // Logical positions 0 to 4095 now belong to m0, 4096 to 12287 to m1, and 12288 onwards to m2.
    ASSERT_EQ(file.open(3, d.data(), 0), 0);

    // Wholly inside segment 1: no other segment is touched.
    std::string inside = pattern(8, 1);
    // Position 4196 less the 4096 bytes of m0 is byte 100 of m1, which has no offset to add.
    ASSERT_EQ(file.write(4096 + 100, inside.data(), inside.size()), 0);
    EXPECT_EQ(sizeOf("m0"), 0u);
    EXPECT_EQ(sizeOf("m2"), 0u);
    EXPECT_EQ(bytesAt("m1", 100, 8), inside);

    // Straddling the end of segment 0: split into two transfers.
    std::string across = pattern(16, 2);
    ASSERT_EQ(file.write(4090, across.data(), across.size()), 0);
    // Positions 4090 to 4095 are the 6 bytes that still fit in m0. Asking for 16 and getting 6
    // shows that the file ends there and the rest did not spill over.
    EXPECT_EQ(bytesAt("m0", 100 + 4090, 16), across.substr(0, 6));
    EXPECT_EQ(sizeOf("m0"), 100u + 4096u);
    EXPECT_EQ(bytesAt("m1", 0, 10), across.substr(6));

    // Beyond the sizes of all segments but the last: the last segment, whose
    // own size does not matter.
    std::string beyond = pattern(4096, 3);
    // Position 17288 less the 12288 bytes of m0 and m1 is 5000 in m2, and the offset of 50 puts it
    // at file byte 5050.
    ASSERT_EQ(file.write(3 * 4096 + 5000, beyond.data(), beyond.size()), 0);
    EXPECT_EQ(bytesAt("m2", 50 + 5000, 4096), beyond);

    std::string back(16, '\0');
    // The same range as the straddling write, so the read too has to join 6 bytes of m0 to 10 of
    // m1.
    ASSERT_EQ(file.read(4090, back.data(), back.size()), 0);
    EXPECT_EQ(back, across);
    std::string past(16, '\0');
    // The data of m2 ends at 9096 within the segment and this read starts at 9090. Only 6 of the
    // 16 bytes exist, and a short read must be an error rather than a partial success.
    EXPECT_EQ(file.read(3 * 4096 + 5000 + 4090, past.data(), past.size()), -1);

    uintmax_t before[3] = {sizeOf("m0"), sizeOf("m1"), sizeOf("m2")};
    // Resizing reports success but must touch no segment, whether the size asked for is below or
    // above what the files hold. The sizes taken before are compared afterwards.
    EXPECT_EQ(file.setSize(0), 0);
    EXPECT_EQ(file.setSize(1u << 30), 0);
    EXPECT_EQ(file.flush(), 0);
    EXPECT_EQ(sizeOf("m0"), before[0]);
    EXPECT_EQ(sizeOf("m1"), before[1]);
    EXPECT_EQ(sizeOf("m2"), before[2]);

    EXPECT_EQ(file.close(), 0);
    // Closing twice is allowed and succeeds again, while reading after the close must fail.
    EXPECT_EQ(file.close(), 0);
    EXPECT_NE(file.read(0, back.data(), 1), 0);
}

TEST_F(SegmentFiles, RaidFileDealsBlocksToSegments) {
    auto d = segs({{"r0", 0, 100}, {"r1", 0, 0}, {"r2", 0, 0}});
    // Block b goes to segment b % 3 and is block b / 3 within it. Each segment's offset is added
    // after that.
    dbRaidFile file(65536);
    ASSERT_EQ(file.open(3, d.data(), 0), 0);

    // Position 200000: block 3, segment 0, its second block, byte 3392.
    ASSERT_EQ(file.write(200000, "WXYZ", 4), 0);
    EXPECT_EQ(bytesAt("r0", 65536 + 100 + 3392, 4), "WXYZ");
    EXPECT_EQ(sizeOf("r1"), 0u);
    EXPECT_EQ(sizeOf("r2"), 0u);

    // Crossing from block 2 (segment 2) into block 3 (segment 0), and a
    // transfer covering more than one whole block.
    std::string across = pattern(20, 4);
    // The write starts at 196598. Its first 10 bytes end block 2, at r2 bytes 65526 to 65535, and
    // the other 10 begin block 3, which is the second block of r0.
    ASSERT_EQ(file.write(3 * 65536 - 10, across.data(), across.size()), 0);
    EXPECT_EQ(bytesAt("r2", 65536 - 10, 10), across.substr(0, 10));
    EXPECT_EQ(bytesAt("r0", 65536 + 100, 10), across.substr(10));

    // 131082 bytes from position 65531 on: 5 at the end of block 0, all of blocks 1 and 2, and 5
    // at the start of block 3. One call thus needs four transfers and comes back to r0.
    std::string large = pattern(2 * 65536 + 10, 5);
    ASSERT_EQ(file.write(65536 - 5, large.data(), large.size()), 0);
    EXPECT_EQ(bytesAt("r0", 100 + 65536 - 5, 5), large.substr(0, 5));
    EXPECT_EQ(bytesAt("r1", 0, 65536), large.substr(5, 65536));
    EXPECT_EQ(bytesAt("r2", 0, 65536), large.substr(5 + 65536, 65536));
    EXPECT_EQ(bytesAt("r0", 100 + 65536, 5), large.substr(5 + 2 * 65536));

    std::string back(large.size(), '\0');
    ASSERT_EQ(file.read(65536 - 5, back.data(), back.size()), 0);
    EXPECT_EQ(back, large);
    EXPECT_EQ(file.setSize(0), 0);
    // Setting the size to 0 must not have cut the segments.
    EXPECT_EQ(bytesAt("r1", 0, 65536), large.substr(5, 65536));
}

TEST_F(SegmentFiles, SegmentPositionsNeverWrapPast4GiB) {
    // The segment's data starts 100 bytes below 4 GiB: position 4096 cannot be
    // addressed and must fail instead of landing near the start of the file.
    auto d = segs({{"w0", 0, 0xFFFFFFFFu - 100}});
    dbMultiFile file;
    // The offset is 4294967195. Adding position 4096 gives 4294971291, which in 32 bits would wrap
    // to file byte 3995.
    ASSERT_EQ(file.open(1, d.data(), 0), 0);
    EXPECT_EQ(file.write(4096, "data", 4), EFBIG);
    char c;
    EXPECT_EQ(file.read(4096, &c, 1), EFBIG);
    // The refused write must not have put anything into the file, at a wrapped position or
    // elsewhere.
    EXPECT_EQ(sizeOf("w0"), 0u);

    // A first segment of 4 GiB or more holds every position; its size in
    // bytes must not wrap to 0, which would hand everything to the second.
    auto whole = segs({{"big", 1u << 20, 0}, {"rest", 0, 0}});
    dbMultiFile two;
    // 2^20 pages of 4096 bytes are exactly 2^32. The parser refuses such a size, so it is passed
    // here straight through the descriptors.
    ASSERT_EQ(two.open(2, whole.data(), 0), 0);
    ASSERT_EQ(two.write(4096, "data", 4), 0);
    EXPECT_EQ(bytesAt("big", 4096, 4), "data");
    EXPECT_EQ(sizeOf("rest"), 0u);
}

TEST_F(SegmentFiles, SegmentsAreLockedAndReleasedOnFailedOpen) {
    auto d = segs({{"a", 1, 0}, {"b", 0, 0}});
    {
        // The first file is not closed explicitly. Its destructor at the end of this block has to
        // release both segments, or the holder below could not open a.
        dbMultiFile first;
        ASSERT_EQ(first.open(2, d.data(), 0), 0);
        dbMultiFile second;
        EXPECT_NE(second.open(2, d.data(), 0), 0);
        // A file whose open failed must refuse writes and not use a segment it may have opened on
        // the way.
        EXPECT_NE(second.write(0, "x", 1), 0);
    }
    // Segment a is held by another writer: the open fails after opening b
    // (segments open from the last), and b must be released again.
    dbOsFile holder;
    ASSERT_EQ(holder.open(path("a").c_str(), 0), 0);
    dbMultiFile file;
    EXPECT_NE(file.open(2, d.data(), 0), 0);
    dbOsFile b;
    // Succeeds only if the failed open above gave up its hold on b.
    EXPECT_EQ(b.open(path("b").c_str(), 0), 0);

    // Read-only opens need existing segments.
    auto missing = segs({{"a", 1, 0}, {"missing", 0, 0}});
    dbMultiFile reader;
    // The missing segment is the last and so is tried first. The result is therefore ENOENT even
    // though the holder still has segment a.
    EXPECT_EQ(reader.open(2, missing.data(), dbFile::readOnly), ENOENT);
}

TEST_F(SegmentFiles, StreamParserReportsReadErrors) {
    // A directory opens as a stream on this system but cannot be read.
    FILE* in = std::fopen(dir.c_str(), "r");
    ASSERT_NE(in, nullptr);
    dbSegmentConfiguration config;
    // A read error gets the same message as a file that cannot be opened, so a caller has one
    // failure to handle.
    EXPECT_STREQ(dbParseSegmentConfiguration(in, config), "Failed to open database configuration file");
    std::fclose(in);

    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before it is opened again below.
    std::ofstream(path("cfg")) << "a.db 2\n b.db[4096]\n";
    in = std::fopen(path("cfg").c_str(), "r");
    ASSERT_NE(in, nullptr);
    // Uses the same configuration object as the failed parse, which must not affect the result.
    // The space before b.db must not become part of its name.
    EXPECT_EQ(dbParseSegmentConfiguration(in, config), nullptr);
    std::fclose(in);
    ASSERT_EQ(config.segments.size(), 2u);
    EXPECT_EQ(config.segments[1].name, "b.db");
    EXPECT_EQ(config.segments[1].offset, 4096u);
}

// ---------------------------------------------------------------------------
// Databases on segment configurations

class SegmentDatabases : public SegmentFiles {
protected:
    void SetUp() override {
        SegmentFiles::SetUp();
        // The recorded errors do not belong to the fixture, so they are cleared lest a test count
        // reports left by an earlier one.
        vt::clearErrors();
    }
    // Replaces the whole content of an existing file. The stream is closed on return, so the text
    // can be read or opened as a segment at once.
    void writeText(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
    }
    // Opening must fail with exactly one class 2 report of the message.
    // With a detail, also what vilnor_last_error tells of the failure.
    void expectOpenFails(const std::string& dbPath, const char* message, const std::string& detail = "") {
        vt::clearErrors();
        vilnor_db_t db = vilnor_open(dbPath.c_str(), 0, vt::recordError);
        EXPECT_EQ(db, nullptr);
        // An open that succeeds by mistake is closed again, so that its locks do not make the
        // later checks fail as well.
        if (db != nullptr) vilnor_close(db);
        // A failure here leaves only this helper and the calling test goes on. The check also
        // guards the indexing below.
        ASSERT_EQ(vt::reportedErrors().size(), 1u);
        EXPECT_EQ(vt::reportedErrors()[0].errorClass, 2);
        EXPECT_EQ(vt::reportedErrors()[0].message, message);
        if (!detail.empty()) {
            const char* said = nullptr;
            // Asked without a database handle, since the failed open returned none. The class must
            // agree with the reported one.
            EXPECT_EQ(vilnor_last_error(nullptr, nullptr, &said), 2);
            EXPECT_STREQ(said, detail.c_str());
        }
    }
};

TEST_F(SegmentDatabases, OpenReportsConfigurationErrors) {
    // Absolute prefix for the names inside configurations, since relative ones would resolve
    // against the directory the tests run in.
    const std::string d = dir.string() + "/";
    const std::string many = [&] {
        std::string text;
        for (int i = 0; i < 65; i++) text += d + "s" + std::to_string(i) + "\n";
        return text;
    }();
    const struct {
        const char* label;
        const char* config;  // null: no configuration file
        std::string text;
        const char* message;
    } cases[] = {
        {"missing configuration", nullptr, "", "Failed to open database configuration file"},
        {"unsized middle segment", "c1", d + "a 10\n" + d + "b\n" + d + "c\n", "Segment size was not specified"},
        {"65 segments", "c2", many, "Too much segments"},
        {"no segment", "c3", "\n", "File should have at least one segment"},
        {"segment cannot be created", "c4", d + "a 1\n" + d + "nodir/b\n", "Failed to create database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.config != nullptr) writeText(c.config, c.text);
        // The leading "@" makes the open read the path as a segment configuration instead of as
        // the database file itself.
        expectOpenFails("@" + path(c.config != nullptr ? c.config : "absent"), c.message);
    }
    // The file that could not be opened, and why.
    expectOpenFails("@" + path("absent"), "Failed to open database configuration file",
                    path("absent") + ": no such file");
    // Segments open from the last, so the one in the missing folder fails before a is reached.
    // That is why a must not exist afterwards.
    expectOpenFails("@" + path("c4"), "Failed to create database file", d + "nodir/b: no such folder");
    // Nothing of the refused configurations was created.
    EXPECT_FALSE(fs::exists(dir / "a"));
    // The list of 65 names is refused while parsing, before a segment file is opened.
    EXPECT_FALSE(fs::exists(dir / "s0"));

    // A second writer of the same segments is refused while the first is open.
    writeText("ok", d + "a 4\n" + d + "b\n");
    vilnor_db_t db = vilnor_open(("@" + path("ok")).c_str(), 0, vt::recordError);
    ASSERT_NE(db, nullptr);
    // The detail names b, not a, because the last segment is the first to meet the other writer's
    // lock.
    expectOpenFails("@" + path("ok"), "Failed to create database file", d + "b: locked by another process");
    vilnor_close(db);
    // Opens once the first writer has closed, which also shows that the refused attempt left no
    // lock behind.
    db = vilnor_open(("@" + path("ok")).c_str(), 0, vt::recordError);
    EXPECT_NE(db, nullptr);
    if (db != nullptr) vilnor_close(db);
}

TEST_F(SegmentDatabases, RelativeNamesFollowTheCurrentDirectory) {
    // The configuration sits in a subdirectory; its relative names still
    // resolve against the current directory.
    fs::create_directory(dir / "conf");
    writeText("conf/cfg", "rel0.db 4\nrel1.db\n");
    const fs::path saved = fs::current_path();
    fs::current_path(dir);
    vilnor_db_t db = vilnor_open("@conf/cfg", 0, vt::recordError);
    // Restored before the result is checked, so that a failed assertion cannot leave later tests
    // running in a directory that is about to be deleted.
    fs::current_path(saved);
    ASSERT_NE(db, nullptr);
    vilnor_close(db);
    EXPECT_TRUE(vt::reportedErrors().empty());
    EXPECT_TRUE(fs::exists(dir / "rel0.db"));
    EXPECT_TRUE(fs::exists(dir / "rel1.db"));
    EXPECT_FALSE(fs::exists(dir / "conf" / "rel0.db"));
}

// A deterministic workload: objects of many sizes over several commits, then
// a pass that rewrites every seventh one.
constexpr int workloadObjects = 800;

// Lengths run from 1 to 4000, and the generation changes both length and letters. Item 7 has 680
// characters at first (679 + 1) and 711 after its rewrite (679 + 31 + 1), so old content cannot
// pass for new.
std::string itemText(int i, int generation) {
    return pattern(size_t((i * 97 + generation * 31) % 4000 + 1), i + generation);
}

// Stores n before s, the order in which verifyWorkload expects the fields back. The string goes
// with its length and without a closing NUL.
void storeItem(vilnor_db_t db, vilnor_oid_t oid, int i, int generation) {
    vilnor_store_t store = vilnor_begin_store_object(db, oid, "Item");
    ASSERT_NE(store, nullptr);
    int32_t n = i;
    std::string text = itemText(i, generation);
    vilnor_store_object_field(store, "n", vilnor_int_type, &n, 0);
    vilnor_store_object_field(store, "s", vilnor_string_type, text.data(), int(text.size()));
    vilnor_end_store_object(store);
}

// Tells which version of an item must be found at the end. It has to match the step of the
// rewriting loop in runWorkload.
int generationOf(int i) { return i % 7 == 0 ? 1 : 0; }

// Same calls, same commit points, same sizes: SegmentedImagesMatchThePlainFile relies on this to
// get equal object ids and equal bytes from every database. A change that varies between runs
// would break that comparison.
std::vector<vilnor_oid_t> runWorkload(vilnor_db_t db) {
    std::vector<vilnor_oid_t> oids;
    for (int i = 0; i < workloadObjects; i++) {
        vilnor_oid_t oid = vilnor_allocate_object(db);
        oids.push_back(oid);
        storeItem(db, oid, i, 0);
        // Commits after items 99, 199 and so on up to 799, eight times in all, so no item of this
        // pass is left uncommitted.
        if (i % 100 == 99) vilnor_commit(db);
    }
    vilnor_set_root_object(db, oids[0]);
    vilnor_commit(db);
    // Rewrites 115 committed objects, 0 to 798, in one transaction.
    for (int i = 0; i < workloadObjects; i += 7) storeItem(db, oids[size_t(i)], i, 1);
    vilnor_commit(db);
    return oids;
}

// Checks every object of runWorkload against regenerated text, so no copy of the data has to be
// kept. It expects the root at the first id and the rewritten version of every seventh item.
void verifyWorkload(vilnor_db_t db, const std::vector<vilnor_oid_t>& oids) {
    ASSERT_EQ(vilnor_get_root_object(db), oids[0]);
    for (int i = 0; i < workloadObjects; i++) {
        SCOPED_TRACE(i);
        vilnor_load_t load = vilnor_begin_load_object(db, oids[size_t(i)]);
        ASSERT_NE(load, nullptr);
        int type = -1, length = 0;
        void* value = nullptr;
        const char* field = vilnor_next_field(load);
        ASSERT_STREQ(field, "n");
        vilnor_get_value(load, &type, &value, &length);
        EXPECT_EQ(type, vilnor_int_type);
        int32_t n;
        // Copied rather than read through a cast pointer, so the value's address need not be
        // aligned for an integer.
        std::memcpy(&n, value, sizeof n);
        EXPECT_EQ(n, i);
        field = vilnor_next_field(load);
        ASSERT_STREQ(field, "s");
        vilnor_get_value(load, &type, &value, &length);
        EXPECT_EQ(type, vilnor_string_type);
        EXPECT_EQ(std::string(static_cast<const char*>(value), size_t(length)), itemText(i, generationOf(i)));
        // Exactly two fields: a third one would mean that the record was read wrongly.
        EXPECT_EQ(vilnor_next_field(load), nullptr);
    }
}

// A segment configuration in structured form. The tests turn it into configuration text and also
// use it to work out where each byte must lie.
struct Layout {
    const char* label;
    bool striped;
    uint32_t blockSize;  // 0: no ".RaidBlockSize" entry (striped: 1 MiB)
    std::vector<Seg> segments;
};

const char reservedByte = 'R';

TEST_F(SegmentDatabases, SegmentedImagesMatchThePlainFile) {
    const std::vector<Layout> layouts = {
        {"end to end", false, 0, {{"m0", 3, 0}, {"m1", 7, 0}, {"m2", 0, 0}}},
        {"end to end with offsets", false, 0, {{"n0", 5, 8192}, {"n1", 11, 100}, {"n2", 0, 4096}}},
        {"striped", true, 8192, {{"r0", 0, 0}, {"r1", 0, 0}, {"r2", 0, 0}}},
        {"striped with offsets", true, 12288, {{"o0", 0, 4096}, {"o1", 0, 0}, {"o2", 0, 333}}},
        {"striped by default blocks", true, 0, {{"d0", 0, 0}, {"d1", 0, 0}}},
    };

    vilnor_db_t db = vilnor_open(path("plain.db").c_str(), 0, vt::recordError);
    ASSERT_NE(db, nullptr);
    const std::vector<vilnor_oid_t> oids = runWorkload(db);
    vilnor_close(db);
    // The reference image. Each layout, mapped back to logical positions, must equal these bytes.
    const std::string plain = contents("plain.db");
    ASSERT_GT(plain.size(), size_t(dbDefaultRaidBlockSize) + 65536);  // the default stripe reaches both segments

    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.label);
        // The block size entry has to come before the names, because once an unsized name has
        // selected striping the parser refuses it.
        std::string config = layout.blockSize != 0 ? ".RaidBlockSize " + std::to_string(layout.blockSize) + "\n" : "";
        for (const Seg& s : layout.segments) {
            // Gives lines such as "path[8192] 5", leaving out an offset or size of 0.
            config += path(s.name) + (s.offset != 0 ? "[" + std::to_string(s.offset) + "]" : "");
            config += s.pages != 0 ? " " + std::to_string(s.pages) + "\n" : "\n";
            // A reserved area before the offset must survive untouched.
            if (s.offset != 0) writeText(s.name, std::string(s.offset, reservedByte));
        }
        writeText("cfg", config);
        const std::string dbPath = "@" + path("cfg");

        db = vilnor_open(dbPath.c_str(), 0, vt::recordError);
        ASSERT_NE(db, nullptr);
        // Equal ids are the first sign that the database took the same steps as in the plain file.
        // Without that the byte comparison below would mean little.
        EXPECT_EQ(runWorkload(db), oids);
        vilnor_close(db);

        // Read the segments back by the mapping into one logical image.
        std::string image;
        // Puts bytes at their logical position and grows the image as needed. Gaps are filled with
        // zeros, as unwritten parts of the plain file read.
        auto place = [&](uint64_t logical, const std::string& bytes) {
            if (bytes.empty()) return;
            if (image.size() < logical + bytes.size()) image.resize(size_t(logical + bytes.size()));
            std::memcpy(image.data() + logical, bytes.data(), bytes.size());
        };
        const size_t n = layout.segments.size();
        const uint64_t block = layout.blockSize != 0 ? layout.blockSize : dbDefaultRaidBlockSize;
        uint64_t base = 0;
        for (size_t i = 0; i < n; i++) {
            const Seg& s = layout.segments[i];
            const std::string data = contents(s.name);
            // Also keeps the substr calls below from starting past the end.
            ASSERT_GE(data.size(), s.offset);
            EXPECT_EQ(data.substr(0, s.offset), std::string(s.offset, reservedByte));
            const std::string part = data.substr(s.offset);
            if (layout.striped) {
                // Block k of segment i is logical block k * n + i. With three segments and blocks
                // of 8192, block 2 of r1 is logical block 7 and starts at 57344. The last block
                // may be shorter, and substr then returns what there is.
                for (uint64_t k = 0; k * block < part.size(); k++)
                    place((k * n + i) * block, part.substr(size_t(k * block), size_t(block)));
            } else {
                const uint64_t size = uint64_t(s.pages) * 4096;
                // The last segment has no size and takes all that remains, so the limit applies
                // only to those before it.
                if (i + 1 < n) {
                    EXPECT_LE(part.size(), size) << "segment " << i << " holds bytes past its size";
                }
                place(base, part);
                // Moves on by the configured size, not by the bytes present, since a segment may
                // end short of its size. In the first layout m1 starts at 12288 and m2 at 40960.
                base += size;
            }
        }
        EXPECT_EQ(image.size(), plain.size());
        // Compared as a plain condition, so a mismatch prints this message and not two images of
        // more than a megabyte.
        EXPECT_TRUE(image == plain) << "logical image differs from the plain file";

        // The image proves where the bytes lie, and this reopening proves that they can be read
        // back through the same mapping.
        db = vilnor_open(dbPath.c_str(), 0, vt::recordError);
        ASSERT_NE(db, nullptr);
        verifyWorkload(db, oids);
        vilnor_close(db);
    }

    db = vilnor_open(path("plain.db").c_str(), 0, vt::recordError);
    ASSERT_NE(db, nullptr);
    verifyWorkload(db, oids);
    vilnor_close(db);
    EXPECT_TRUE(vt::reportedErrors().empty());
}

TEST_F(SegmentDatabases, MissingOrShortSegmentsAreRefused) {
    // Writes a layout as configuration text, with the block size entry first, as the parser
    // requires.
    auto configText = [this](const Layout& layout) {
        std::string config = layout.blockSize != 0 ? ".RaidBlockSize " + std::to_string(layout.blockSize) + "\n" : "";
        for (const Seg& s : layout.segments) {
            config += path(s.name) + (s.offset != 0 ? "[" + std::to_string(s.offset) + "]" : "");
            config += s.pages != 0 ? " " + std::to_string(s.pages) + "\n" : "\n";
        }
        return config;
    };
    const std::vector<Layout> layouts = {
        {"end to end", false, 0, {{"m0", 40, 0}, {"m1", 40, 4096}, {"m2", 0, 0}}},
        {"striped", true, 65536, {{"r0", 0, 0}, {"r1", 0, 100}, {"r2", 0, 0}}},
    };
    enum Damage { removed, emptied, cutByAPage, cutInHalf };
    const struct {
        const char* label;
        // Index into the segments of either layout, so each layout needs three.
        size_t segment;
        Damage damage;
        const char* message;
    } cases[] = {
        {"first segment missing", 0, removed, "is missing"},
        {"later segment missing", 1, removed, "is missing"},
        {"last segment missing", 2, removed, "is missing"},
        {"first segment empty", 0, emptied, "is shorter than the data it holds"},
        {"later segment cut in half", 1, cutInHalf, "is shorter than the data it holds"},
        {"last segment short by a page", 2, cutByAPage, "is shorter than the data it holds"},
    };
    fs::create_directory(dir / "saved");
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.label);
        writeText("cfg", configText(layout));
        const std::string dbPath = "@" + path("cfg");
        // A new database: every segment is created.
        vilnor_db_t db = vilnor_open(dbPath.c_str(), 0, vt::recordError);
        ASSERT_NE(db, nullptr);
        const std::vector<vilnor_oid_t> oids = runWorkload(db);
        vilnor_close(db);
        for (const Seg& seg : layout.segments) {
            // Ensures that cutting a page or half the file removes real data. With too little in a
            // segment the damage might go unnoticed and the case would prove nothing.
            ASSERT_GT(sizeOf(seg.name), uintmax_t(seg.offset) + 65536) << seg.name << " holds too little to cut";
            fs::copy_file(dir / seg.name, dir / "saved" / seg.name, fs::copy_options::overwrite_existing);
        }
        ASSERT_TRUE(vt::reportedErrors().empty());

        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            const std::string name = layout.segments[c.segment].name;
            const fs::path file = dir / name;
            switch (c.damage) {
                case removed:
                    fs::remove(file);
                    break;
                case emptied:
                    // Removes the reserved bytes before the offset as well, so nothing of the file
                    // is left.
                    fs::resize_file(file, 0);
                    break;
                case cutByAPage:
                    fs::resize_file(file, sizeOf(name) - 4096);
                    break;
                case cutInHalf:
                    fs::resize_file(file, sizeOf(name) / 2);
                    break;
            }
            expectOpenFails(dbPath, ("Segment file " + path(name) + " " + c.message).c_str());
            // Opening for writing normally creates missing segments. Here that would put an empty
            // file in place of lost data, so a removed segment must stay absent.
            EXPECT_EQ(fs::exists(file), c.damage != removed) << "a segment was created";
            // Read-only opens refuse the same way.
            vt::clearErrors();
            dbDatabase reader(0, vt::recordError, 64);
            EXPECT_FALSE(reader.open(dbPath.c_str()));
            ASSERT_EQ(vt::reportedErrors().size(), 1u);
            EXPECT_EQ(vt::reportedErrors()[0].message, "Segment file " + path(name) + " " + c.message);

            // The refused opens changed nothing: with the segment back, every
            // object is there.
            fs::copy_file(dir / "saved" / name, file, fs::copy_options::overwrite_existing);
            vt::clearErrors();
            db = vilnor_open(dbPath.c_str(), 0, vt::recordError);
            ASSERT_NE(db, nullptr);
            verifyWorkload(db, oids);
            vilnor_close(db);
            EXPECT_TRUE(vt::reportedErrors().empty());
        }
    }

    // Segments that exist but hold nothing, some missing: a new database.
    const Layout fresh = {"fresh", false, 0, {{"f0", 4, 8192}, {"f1", 4, 0}, {"f2", 0, 0}}};
    // The file is exactly as long as the offset, so the segment counts as empty although the file
    // is not.
    writeText("f0", std::string(8192, reservedByte));  // nothing past its offset
    writeText("f2", "");
    writeText("cfg", configText(fresh));
    vt::clearErrors();
    vilnor_db_t db = vilnor_open(("@" + path("cfg")).c_str(), 0, vt::recordError);
    ASSERT_NE(db, nullptr);
    vilnor_close(db);
    EXPECT_TRUE(vt::reportedErrors().empty());
    EXPECT_TRUE(fs::exists(dir / "f1"));
    // The new database must have been written behind the reserved area.
    EXPECT_GT(sizeOf("f0"), 8192u);
}

TEST_F(SegmentDatabases, WhatTellsTheKeptDataIsCheckedBeforeItIsRead) {
    // Page 0 and the first index copy in k0, the second copy from the start
    // of k1. The committed index and the bitmap pages it names tell what
    // data is kept; lost with a segment, they would read as zeros and tell
    // that nothing is.
    const std::vector<Seg> layout = {{"k0", 11, 0}, {"k1", 40, 0}, {"k2", 0, 0}};
    writeText("cfg", path("k0") + " 11\n" + path("k1") + " 40\n" + path("k2") + "\n");
    const std::string dbPath = "@" + path("cfg");
    vilnor_db_t db = vilnor_open(dbPath.c_str(), 0, vt::recordError);
    ASSERT_NE(db, nullptr);
    runWorkload(db);
    // Reads the header at the start of page 0: 23 words, of which words 3 to 22 are two records of
    // ten. Word 0 tells which record is current, and the record's second word is the position of
    // its object index. That is word 4 for record 0 and word 14 for record 1.
    auto committedIndex = [&] {
        uint32_t words[23];
        std::memcpy(words, bytesAt("k0", 0, 92).data(), sizeof words);
        return words[3 + 10 * words[0] + 1];
    };
    if (committedIndex() != 11 * 4096) {  // one more commit switches the copies
        // Setting the root to the value it already has changes no content but gives the commit
        // something to do, which moves the committed index to the other copy, at page 11.
        vilnor_set_root_object(db, vilnor_get_root_object(db));
        vilnor_commit(db);
    }
    vilnor_close(db);
    // Checked again after the close, because the case below proves its point only if the index in
    // use lies in the segment that is emptied.
    ASSERT_EQ(committedIndex(), 11u * 4096) << "the committed index is not in k1";
    const std::string k1 = contents("k1"), k2 = contents("k2");

    // Page 0 in k0 stays intact, so the loss can be noticed only by checking the place it points
    // to before reading there.
    fs::resize_file(dir / "k1", 0);
    expectOpenFails(dbPath, ("Segment file " + path("k1") + " is shorter than the data it holds").c_str());
    writeText("k1", k1);

    // The bitmap pages: the segment that holds the lowest is cut just below it.
    uint64_t lowest = UINT64_MAX;
    {
        auto d = segs(layout);
        dbMultiFile file;
        // Opened read-only and in its own block, so the segments are closed again before one of
        // them is cut.
        ASSERT_EQ(file.open(3, d.data(), dbFile::readOnly), 0);
        uint32_t words[23];
        ASSERT_EQ(file.read(0, words, sizeof words), 0);
        // Positions in the header are logical, so the index and its entries are read through the
        // segmented file and not from k1 directly.
        const uint32_t index = words[3 + 10 * words[0] + 1], bitmapEnd = words[3 + 10 * words[0] + 7];
        for (oid_t oid = dbBitmapId; oid < bitmapEnd; oid++) {
            uint32_t entry;
            ASSERT_EQ(file.read(index + 4 * oid, &entry, 4), 0);
            // The low 12 bits of an entry are not part of the page's position, so they are masked
            // off before the lowest page is chosen.
            lowest = std::min<uint64_t>(lowest, entry & ~uint32_t(4095));
        }
    }
    // k0 covers pages 0 to 10 and k1 pages 11 to 50, so k2 begins at page 51.
    const bool inK1 = lowest < 51 * 4096;
    const std::string cut = inK1 ? "k1" : "k2";
    ASSERT_GE(lowest, 11u * 4096) << "a bitmap page in k0";
    // Subtracting the segment's start turns the logical position into a file length, as neither
    // segment has an offset. If the lowest page were page 60, k2 would keep 9 pages, 36864 bytes,
    // and end right where that page begins.
    fs::resize_file(dir / cut, lowest - (inK1 ? 11 : 51) * 4096);
    expectOpenFails(dbPath, ("Segment file " + path(cut) + " is shorter than the data it holds").c_str());
    writeText(cut, inK1 ? k1 : k2);
    // With both segments restored the database opens again, so the refusals came from the cuts and
    // did no damage.
    db = vilnor_open(dbPath.c_str(), 0, vt::recordError);
    EXPECT_NE(db, nullptr);
    if (db != nullptr) vilnor_close(db);
}

TEST_F(SegmentDatabases, TheUnwrittenEndOfAnIndexCopyIsNoLoss) {
    // Objects enough to grow the object index in one transaction: the new
    // copies are allocated whole but written only up to the entries in use
    // (and after a crash right after the commit, the new working copy not at
    // all), so the used space ends past the last byte of the files.
    writeText("cfg", path("u0") + " 30\n" + path("u1") + "\n");
    const std::string dbPath = "@" + path("cfg");
    for (bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "crash after the commit" : "clean close");
        // Both rounds must start with a new database. Removing a file that does not exist is no
        // error, so the first round passes here too.
        fs::remove(dir / "u0");
        fs::remove(dir / "u1");
        std::vector<oid_t> oids;
        {
            auto db = std::make_unique<dbDatabase>(1, vt::recordError, 2048);
            ASSERT_TRUE(db->open(dbPath.c_str()));
            // The length is given because the text contains NULs, at which a plain C string would
            // end: class P with one field n.
            const std::string names = std::string("P\0n\0", 4);
            oid_t cls = db->createClass(names.data(), names.size())->oid;
            for (int32_t i = 0; i < 15000; i++) {
                // The second word is the record's length in bytes: 8 for the first two words, 1
                // for the type and 4 for the integer make 13. The array of four words leaves room
                // for that.
                uint32_t record[4] = {cls, 13, 0, 0};
                byte* value = reinterpret_cast<byte*>(record) + 8;
                value[0] = vilnor_int_type;
                std::memcpy(value + 1, &i, 4);
                oids.push_back(db->storeNewObject(record));
            }
            // The only commit, so all 15000 objects and the growth of the index fall into one
            // transaction.
            db->commit();
            // For the crash the object is destroyed without being closed, so the file keeps the
            // state that the commit left.
            if (!crash) db->close();
        }
        std::string page0 = bytesAt("u0", 0, 92);
        ASSERT_EQ(page0.size(), 92u);
        uint32_t words[23];
        std::memcpy(words, page0.data(), sizeof words);
        // The first word of the current record is the end of the used space, as a logical
        // position.
        const uint32_t size = words[3 + 10 * words[0]];
        EXPECT_EQ(words[1], crash ? 1u : 0u) << "dirty";
        // u1 starts after the 30 pages of u0, so the files together reach logical position 122880
        // plus the size of u1. If that were not below the end of the used space, the reopening
        // would not test the case at hand.
        ASSERT_LT(sizeOf("u1") + 30 * 4096, size) << "the files reach the end of the used space";

        vilnor_db_t db = vilnor_open(dbPath.c_str(), 0, vt::recordError);
        ASSERT_NE(db, nullptr);
        // The first, a middle and the last object, which lie far apart in the grown index.
        for (int32_t i : {0, 7777, 14999}) {
            vilnor_load_t load = vilnor_begin_load_object(db, oids[size_t(i)]);
            ASSERT_NE(load, nullptr);
            ASSERT_STREQ(vilnor_next_field(load), "n");
            int type = -1, length = 0;
            void* value = nullptr;
            vilnor_get_value(load, &type, &value, &length);
            int32_t n;
            std::memcpy(&n, value, 4);
            EXPECT_EQ(n, i);
            EXPECT_EQ(vilnor_next_field(load), nullptr);
        }
        vilnor_close(db);
        // The missing tail must not be reported as a shortened segment, after a clean close or
        // after a crash.
        EXPECT_TRUE(vt::reportedErrors().empty());
    }
}

}  // namespace
