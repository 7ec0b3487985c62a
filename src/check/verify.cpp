/*
 * Checks a whole database, open or as a bare file, and gathers what it finds as a list of
 * problems. run loads the header and the object index, and the checks that follow share that index
 * and feed one another: checkEntries collects the extents for checkSpace, checkDescriptors the
 * field counts for checkRecords, and checkRecords the index contents for checkReachable, so their
 * order matters. Most checks report a fault and go on, so one run can show many. With workingState
 * set the running transaction's state is judged, otherwise the committed one.
 */
#include "check/verify.h"

#include "btree/btree.h"
#include "check/btreecheck.h"

#include <algorithm>
#include <cstring>

#include "objects/record.h"
#include "os/file.h"
#include "store/database.h"

namespace {

// Caps the leaked runs in checkSpace and the differing entries in checkWorkingCopy, so that one
// widespread fault does not flood the list.
constexpr size_t maxReportedRuns = 50;

// Rounds v up to a multiple of m: 20 with m = 16 gives 35 / 16 * 16 = 32, and 32 stays 32.
constexpr uint64_t roundUp(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

// Sets single bits up to a byte border, then whole bytes, then the rest. First 5 and count 14 set
// bits 5 to 7 singly, byte 1 by memset and bits 16 to 18 singly. A range beyond the map is cut off
// at its end.
void setBits(std::vector<byte>& map, uint64_t first, uint64_t count) {
    uint64_t end = std::min<uint64_t>(first + count, uint64_t(map.size()) * 8);
    uint64_t q = first;
    for (; q < end && q % 8; q++) map[q / 8] |= byte(1u << (q % 8));
    if (q + 8 <= end) {
        uint64_t whole = (end - q) / 8;
        memset(&map[q / 8], 0xFF, size_t(whole));
        q += whole * 8;
    }
    for (; q < end; q++) map[q / 8] |= byte(1u << (q % 8));
}

// A bit outside the map reads as unset, so an extent beyond the bitmap shows up as not marked.
bool testBit(const std::vector<byte>& map, uint64_t q) { return q / 8 < map.size() && (map[q / 8] >> (q % 8)) & 1; }

std::string number(uint64_t v) { return std::to_string(v); }

bool isRecordEntry(offs_t e) { return dbIndexEntry{e}.isRecord(); }
bool isPageEntry(offs_t e) { return dbIndexEntry{e}.isPage(); }
offs_t positionOf(offs_t e) { return dbIndexEntry{e}.pos(); }

}  // namespace

// Takes the header once, here; loadHeader does not fetch it again for an open database.
dbVerifier::dbVerifier(dbDatabase& database) : db(&database) { hdr = database.getHeader(); }

void dbVerifier::useBtreeChecker() {
    dbDatabase* database = db;
    dbAssert(database != nullptr, "vilnor");
    indexChecker = [database](dbVerifier& v, oid_t index, std::vector<dbVerifyProblem>& found,
                              std::vector<oid_t>& pages) {
        dbBtreeCheckReport report;
        // The names in the leaves serve checkReachable, which runs for the working state alone.
        report.collectItems = v.workingState;
        if (!dbCheckIndex(database, index, v.workingState ? dbTreeState::working : dbTreeState::committed, report)) {
            found.push_back({index, v.committedEntry(index) & ~dbFlagsMask, report.problem});
        }
        // Pages are taken over even after a failed check, so that those visited before the fault
        // are not also reported as reached from no index.
        pages.insert(pages.end(), report.pages.begin(), report.pages.end());
        if (v.workingState) {
            // Item objects and reference keys go into one list, since checkReachable follows both
            // alike.
            std::vector<oid_t>& names = v.indexNames[index];
            names = std::move(report.objects);
            names.insert(names.end(), report.keys.begin(), report.keys.end());
        }
    };
}

dbVerifier::dbVerifier(dbFile& f) : file(&f) {}

void dbVerifier::problem(oid_t oid, offs_t pos, std::string message) {
    problems.push_back({oid, pos, std::move(message)});
}

bool dbVerifier::read(offs_t pos, void* buf, size_t size) {
    byte* dst = static_cast<byte*>(buf);
    // Cleared first, so that the part of the buffer a short file read does not fill holds zeros.
    memset(dst, 0, size);
    if (uint64_t(pos) + size > dbMaxSpace) return false;
    if (file) {
        int rc = file->read(pos, dst, size);
        return rc == 0 || rc == -1;  // short reads are zeros, as in the pool
    }
    // A read error becomes a false result, so a damaged page costs one problem entry and the run
    // goes on.
    try {
        db->read(pos, dst, size);
    } catch (const dbException&) {
        return false;
    }
    return true;
}

// Gives the entry from the loaded index, which is the working one when workingState is set; an oid
// beyond it counts as free.
offs_t dbVerifier::committedEntry(oid_t oid) const { return oid < index.size() ? index[oid] : dbFreeHandleFlag; }

bool dbVerifier::loadHeader() {
    if (file) {
        // Padded to a full page, because the read below fetches dbPageSize bytes.
        struct {
            dbHeader header;
            byte rest[dbPageSize - sizeof(dbHeader)];
        } page;
        if (!read(0, &page, dbPageSize)) {
            problem(0, 0, "cannot read page 0");
            return false;
        }
        // A file left dirty inside a commit that flushed once: its trailer
        // tells which root is the committed one, as it tells open.
        if (dbDecideCommittedRoot(page.header, *file) == dbCommitVerdict::unreadable) {
            problem(0, 0, "cannot read the pages the commit trailer lists");
            return false;
        }
        // Taken over after the committed root has been decided, so the checks see the header that
        // decision was made on.
        hdr = page.header;
    }
    if (!hdr.isValid()) {
        problem(0, 0, "header fails the validity check");
        return false;
    }
    return true;
}

void dbVerifier::checkRoots() {
    const dbRoot& r = root();
    if (r.index % dbPageSize || r.shadowIndex % dbPageSize) problem(0, 0, "index copy not page aligned");
    // A transaction that grows the index moves its working copy only.
    if (r.indexSize % dbHandlesPerPage || (r.indexSize != r.shadowIndexSize && !workingState)) {
        // The capacity must fill whole index pages. In the committed state both copies must also
        // have the same capacity.
        problem(0, 0, "index capacities " + number(r.indexSize) + " and " + number(r.shadowIndexSize) + " are invalid");
    }
    if (r.bitmapEnd > dbFirstUserId) problem(0, 0, "bitmapEnd " + number(r.bitmapEnd) + " beyond the bitmap oids");
    // Each bitmap page covers dbBytesPerBitmapPage bytes, so with three bitmap pages the size may
    // be at most three times that. The min keeps a bitmapEnd already reported above from widening
    // the limit.
    if (uint64_t(r.size) > uint64_t(std::min<oid_t>(r.bitmapEnd, dbFirstUserId) - dbBitmapId) * dbBytesPerBitmapPage) {
        problem(0, 0, "size " + number(r.size) + " beyond the space the bitmap covers");
    }
}

void dbVerifier::loadIndex() {
    const dbRoot& r = root();
    // The vector has indexUsed entries even if the read then fails, as the later checks size their
    // own tables by it.
    index.assign(r.indexUsed, 0);
    if (!read(r.index, index.data(), size_t(r.indexUsed) * 4)) {
        problem(0, r.index, workingState ? "cannot read the working index" : "cannot read the committed index");
    }
    // In the working state the flag says only that the transaction placed
    // the object; the checks below judge what is left.
    if (workingState)
        for (offs_t& e : index) e &= ~dbModifiedFlag;
}

void dbVerifier::checkEntries() {
    const dbRoot& r = root();
    oid_t bitmapEnd = std::min<oid_t>(r.bitmapEnd, dbFirstUserId);
    if (index[0] != dbFreeHandleFlag) problem(0, r.index, "entry of oid 0 is " + number(index[0]));
    for (oid_t oid = 1; oid < dbBitmapId; oid++) {
        if (index[oid] != 0) problem(oid, r.index + 4 * oid, "reserved entry is " + number(index[oid]));
    }
    for (oid_t oid = dbBitmapId; oid < dbFirstUserId; oid++) {
        offs_t e = index[oid];
        if (oid < bitmapEnd) {
            // The entry must carry the page flag and no other, and the remaining bits below the
            // page size must be zero, which means the position is page aligned.
            if ((e & dbFlagsMask) != dbPageObjectFlag || (e & (dbPageSize - 1)) != dbPageObjectFlag) {
                problem(oid, e, "bitmap page entry " + number(e) + " is not a committed page object");
            } else {
                extents.push_back({e & ~offs_t(dbPageSize - 1), dbPageSize, oid});
            }
        } else if (e != dbFreeHandleFlag) {
            problem(oid, e, "entry of a missing bitmap page is " + number(e));
        }
    }
    for (oid_t oid = dbFirstUserId; oid < index.size(); oid++) {
        offs_t e = index[oid];
        if (e & dbModifiedFlag) problem(oid, e & ~dbFlagsMask, "modified flag in a committed entry");
        // The two flags give four cases: both set is a contradiction, the page flag alone is a
        // page, neither with a position is a record, and the free flag alone is left to
        // checkFreeChain. An entry of 0 is an oid handed out with nothing stored, and passes.
        offs_t flags = e & (dbPageObjectFlag | dbFreeHandleFlag);
        offs_t pos = e & ~dbFlagsMask;
        if (flags == (dbPageObjectFlag | dbFreeHandleFlag)) {
            problem(oid, pos, "entry " + number(e) + " is both free and a page object");
        } else if (flags == dbPageObjectFlag) {
            if (pos % dbPageSize) problem(oid, pos, "page object not page aligned");
            extents.push_back({pos, dbPageSize, oid});
        } else if (flags == 0 && pos != 0) {
            if (pos % dbAllocationQuantum) problem(oid, pos, "record not aligned to the allocation quantum");
            dbObjectHeader h;
            if (!read(pos, &h, sizeof h)) {
                problem(oid, pos, "cannot read the record header");
                continue;
            }
            // No extent is recorded for such a record, since its size says nothing about the space
            // it takes.
            if (h.size < sizeof h) {
                problem(oid, pos, "record size " + number(h.size) + " is too small");
                continue;
            }
            // Space is marked in whole quanta, so the extent covers the rounded size and not just
            // the bytes in use.
            extents.push_back({pos, roundUp(h.size, dbAllocationQuantum), oid});
        }
    }
}

void dbVerifier::checkFreeChain() {
    // Serves twice: it stops the walk on a cycle, and afterwards shows which free entries the
    // chain missed.
    std::vector<bool> onChain(index.size(), false);
    oid_t oid = root().freeList;
    while (oid != 0) {
        if (oid < dbFirstUserId || oid >= index.size()) {
            problem(oid, 0, "free chain leads to an oid out of range");
            break;
        }
        if (onChain[oid]) {
            problem(oid, 0, "free chain has a cycle");
            break;
        }
        offs_t e = index[oid];
        if ((e & dbFlagsMask) != dbFreeHandleFlag) {
            problem(oid, e, "free chain leads to a live entry " + number(e));
            break;
        }
        onChain[oid] = true;
        // A free entry holds the next free oid above its three flag bits: next oid 1000 is stored
        // as 8000 plus the flag, and 8000 >> 3 gives 1000. A link of 0 ends the chain.
        oid = e >> 3;
    }
    // If the walk above broke off, the free oids behind the break are reported here as well.
    for (oid_t o = dbFirstUserId; o < index.size(); o++) {
        if ((index[o] & dbFreeHandleFlag) && !(index[o] & dbPageObjectFlag) && !onChain[o]) {
            problem(o, 0, "free oid is not on the free chain");
        }
    }
}

// Loads the whole record into the caller's buffer. The caller must have seen that the entry is a
// record; false means a fault that is reported here or belongs to another check, so callers go on
// without a message.
bool dbVerifier::readRecord(oid_t oid, std::vector<byte>& record) {
    offs_t pos = positionOf(index[oid]);
    dbObjectHeader h;
    if (!read(pos, &h, sizeof h)) return false;
    // A size below the header's (a record lost with the end of the file
    // reads as zeros) is reported by checkEntries; callers read the header
    // words out of the record, so it must hold them.
    if (h.size < sizeof h) return false;
    // Tested before the resize, so a damaged size cannot ask for more memory than the database is
    // large.
    if (uint64_t(pos) + h.size > root().size) return false;  // reported by checkSpace
    record.resize(h.size);
    if (!read(pos, record.data(), h.size)) {
        problem(oid, pos, "cannot read the record");
        return false;
    }
    return true;
}

void dbVerifier::checkDescriptors() {
    // Zero marks an oid that is no usable class descriptor; checkRecords relies on this to spot
    // records of unknown class.
    descriptorFields.assign(index.size(), 0);
    std::vector<bool> onChain(index.size(), false);
    std::vector<byte> record;
    oid_t oid = root().classDescList;
    while (oid != 0) {
        if (oid < dbFirstUserId || oid >= index.size() || !isRecordEntry(index[oid])) {
            problem(oid, 0, "descriptor chain leads to an oid that holds no record");
            break;
        }
        offs_t pos = positionOf(index[oid]);
        if (onChain[oid]) {
            problem(oid, pos, "descriptor chain has a cycle");
            break;
        }
        onChain[oid] = true;
        if (!readRecord(oid, record)) break;
        uint32_t kind, next;
        memcpy(&kind, record.data(), 4);
        // The marker stands at byte 0, the oid of the next descriptor at byte 8 and the names from
        // byte 12. A record must be longer than 12 bytes, so that back() below is a byte of the
        // name list.
        if (kind != dbClassDescriptorMarker || record.size() <= 12) {
            problem(oid, pos, "descriptor chain leads to a record that is no class descriptor");
            break;
        }
        memcpy(&next, record.data() + 8, 4);
        if (record.back() != 0) {
            problem(oid, pos, "name list of a descriptor does not end with NUL");
        } else {
            // Each name ends with NUL, so counting NULs counts names: class Item with fields name
            // and price gives 3, from which checkRecords later expects 2 values.
            uint32_t names = uint32_t(std::count(record.begin() + 12, record.end(), byte(0)));
            descriptorFields[oid] = names;  // class name + fields, so never 0 here
        }
        oid = next;
    }
    // Looks from the other side for descriptors the chain does not lead to, which includes those
    // behind a point where the walk broke off.
    for (oid_t o = dbFirstUserId; o < index.size(); o++) {
        if (!isRecordEntry(index[o]) || onChain[o]) continue;
        dbObjectHeader h;
        offs_t pos = positionOf(index[o]);
        if (read(pos, &h, sizeof h) && h.classOid == dbClassDescriptorMarker) {
            problem(o, pos, "class descriptor not on the descriptor chain");
        }
    }
}

void dbVerifier::checkRecords() {
    std::vector<byte> record;
    for (oid_t oid = dbFirstUserId; oid < index.size(); oid++) {
        if (!isRecordEntry(index[oid])) continue;
        offs_t pos = positionOf(index[oid]);
        dbObjectHeader h;
        if (!read(pos, &h, sizeof h) || h.size < sizeof h) continue;  // reported already
        if (h.classOid == dbClassDescriptorMarker) continue;
        if (h.classOid == dbIndexRecordMarker) {
            // The callback adds to problems and visitedPages and, in the working state, to
            // indexNames. Without one, index records are passed over.
            if (indexChecker) indexChecker(*this, oid, problems, visitedPages);
            continue;
        }
        // The range tests must come first, as they keep the class oid inside descriptorFields.
        if (h.classOid < dbFirstUserId || h.classOid >= index.size() || descriptorFields[h.classOid] == 0) {
            problem(oid, pos, "record of unknown class " + number(h.classOid));
            continue;
        }
        if (!readRecord(oid, record)) continue;
        // Less one for the class name, which is counted along with the fields.
        uint32_t expected = descriptorFields[h.classOid] - 1;
        const byte* p = record.data() + 8;
        const byte* end = record.data() + record.size();
        uint32_t values = 0;
        bool broken = false;
        while (p < end && !broken) {
            // One top-level value with all the elements nested in it.
            uint64_t remaining = 1;
            // Nesting is handled by a counter instead of recursion. An array of 2 numbers starts
            // at 1, drops to 0, rises to 2 and falls back to 0 after both elements, so it counts
            // as one value; a map of 3 adds 6, a key and a value per pair.
            while (remaining > 0) {
                dbValue v;
                // A damaged length may promise more elements than the record has bytes; the test
                // against end stops the loop there.
                const byte* after = p < end ? dbDecodeValue(p, end, v) : nullptr;
                if (!after) {
                    problem(oid, pos + offs_t(p - record.data()), "value runs past the end of the record");
                    broken = true;
                    break;
                }
                remaining--;
                if (v.type == dbArrayType) remaining += v.length;
                else if (v.type == dbMapType) remaining += 2 * uint64_t(v.length);
                p = after;
            }
            values++;
        }
        // After a break the count is incomplete, so comparing it would add a second, misleading
        // problem.
        if (!broken && values != expected) {
            problem(oid, pos,
                    "record holds " + number(values) + " values, its class has " + number(expected) + " fields");
        }
    }
    if (!indexChecker) return;
    // Compares both ways: what the trees reach must be page objects, and page objects must be
    // reached by some tree. Without a checker visitedPages stays empty and the test would report
    // them all.
    std::vector<bool> visited(index.size(), false);
    for (oid_t oid : visitedPages) {
        if (oid >= index.size() || !isPageEntry(index[oid])) {
            problem(oid, 0, "index reaches an oid that is no page object");
        } else {
            visited[oid] = true;
        }
    }
    for (oid_t oid = dbFirstUserId; oid < index.size(); oid++) {
        if (isPageEntry(index[oid]) && !visited[oid]) {
            problem(oid, positionOf(index[oid]), "page object reached from no index");
        }
    }
}

void dbVerifier::checkSpace() {
    const dbRoot& r = root();
    // The header page and the two index copies take space but belong to no object, so they go in
    // under oid 0.
    extents.push_back({0, dbPageSize, 0});
    extents.push_back({r.index, 4 * uint64_t(r.indexSize), 0});
    extents.push_back({r.shadowIndex, 4 * uint64_t(r.shadowIndexSize), 0});
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.pos < b.pos; });

    oid_t bitmapEnd = std::min<oid_t>(r.bitmapEnd, dbFirstUserId);
    // Laid out like the bitmap itself, dbPageSize bytes for each bitmap page and one bit per
    // quantum, so the two maps can be compared byte by byte.
    std::vector<byte> expected(size_t(bitmapEnd - dbBitmapId) * dbPageSize, 0);
    uint64_t lastEnd = 0;
    oid_t lastOid = 0;
    for (const Extent& x : extents) {
        if (x.pos + x.size > r.size) {
            problem(x.oid, offs_t(x.pos),
                    "extent of " + number(x.size) + " bytes reaches beyond size " + number(r.size));
        }
        if (x.pos < lastEnd) problem(x.oid, offs_t(x.pos), "extent overlaps that of oid " + number(lastOid));
        // lastEnd is the furthest end so far, not that of the extent just before. With extents 0
        // to 100, 20 to 30 and 50 to 60 it stays at 100, so the third is still seen to overlap the
        // first.
        if (x.pos + x.size > lastEnd) {
            lastEnd = x.pos + x.size;
            lastOid = x.oid;
        }
        setBits(expected, x.pos / dbAllocationQuantum, x.size / dbAllocationQuantum);
    }

    std::vector<byte> actual(expected.size(), 0);
    for (oid_t p = dbBitmapId; p < bitmapEnd; p++) {
        offs_t e = index[p];
        if ((e & dbFlagsMask) != dbPageObjectFlag) continue;  // reported by checkEntries
        if (!read(e & ~offs_t(dbPageSize - 1), &actual[size_t(p - dbBitmapId) * dbPageSize], dbPageSize)) {
            problem(p, e, "cannot read bitmap page");
        }
    }
    for (const Extent& x : extents) {
        for (uint64_t q = x.pos / dbAllocationQuantum, n = x.size / dbAllocationQuantum; n > 0; q++, n--) {
            if (!testBit(actual, q)) {
                const char* bitmap = workingState ? "working" : "committed";
                problem(x.oid, offs_t(q * dbAllocationQuantum),
                        std::string("extent not marked in the ") + bitmap + " bitmap");
                // One problem per extent is enough, at its first unmarked quantum.
                break;
            }
        }
    }
    // What the running transaction freed stays marked until its commit.
    if (workingState) return;
    size_t runs = 0;
    uint64_t nQuanta = uint64_t(actual.size()) * 8;
    auto leaked = [&](uint64_t q) { return testBit(actual, q) && !testBit(expected, q); };
    for (uint64_t q = 0; q < nQuanta;) {
        // Skips a whole byte in which nothing is leaked. With actual 0x0F and expected 0x03 the
        // result is 0x0C, so the byte is gone through bit by bit and yields a run of two quanta.
        if (q % 8 == 0 && !(actual[size_t(q / 8)] & ~expected[size_t(q / 8)])) {
            q += 8;
            continue;
        }
        if (!leaked(q)) {
            q++;
            continue;
        }
        uint64_t first = q;
        while (q < nQuanta && leaked(q)) q++;
        // The run after the fiftieth is replaced by one closing message.
        if (++runs > maxReportedRuns) {
            problem(0, offs_t(first * dbAllocationQuantum), "more leaked runs follow");
            break;
        }
        problem(0, offs_t(first * dbAllocationQuantum),
                "leaked: " + number(q - first) + " quanta allocated in the bitmap but used by nothing");
    }
}

void dbVerifier::checkWorkingCopy() {
    const dbRoot& r = committedRoot();
    // The header holds two roots and curr selects one of them; this is the other.
    const dbRoot& w = hdr.root[1 - (hdr.curr & 1)];
    auto same = [&](uint32_t a, uint32_t b, const char* what) {
        if (a != b) problem(0, 0, std::string("working root ") + what + " " + number(a) + " differs from " + number(b));
    };
    same(w.size, r.size, "size");
    same(w.indexUsed, r.indexUsed, "indexUsed");
    same(w.freeList, r.freeList, "freeList");
    same(w.bitmapEnd, r.bitmapEnd, "bitmapEnd");
    same(w.rootObject, r.rootObject, "rootObject");
    same(w.classDescList, r.classDescList, "classDescList");
    // The two roots use the same pair of index copies in opposite roles, so the index of one is
    // the shadow of the other.
    same(w.index, r.shadowIndex, "index");
    same(w.indexSize, r.shadowIndexSize, "indexSize");
    same(w.shadowIndex, r.index, "shadowIndex");
    same(w.shadowIndexSize, r.indexSize, "shadowIndexSize");
    // If the working index lies elsewhere or has another length, comparing entries one by one
    // would say nothing new.
    if (w.index != r.shadowIndex || w.indexUsed != r.indexUsed) return;
    std::vector<offs_t> working(index.size(), 0);
    if (!read(w.index, working.data(), working.size() * 4)) {
        problem(0, w.index, "cannot read the working index");
        return;
    }
    size_t reported = 0;
    for (oid_t oid = 0; oid < index.size() && reported < maxReportedRuns; oid++) {
        // index holds committed entries here, because run calls this method when workingState is
        // off.
        if (working[oid] != index[oid]) {
            problem(oid, w.index + 4 * oid,
                    "working entry " + number(working[oid]) + " differs from committed " + number(index[oid]));
            reported++;
        }
    }
}

void dbVerifier::checkReachable() {
    std::vector<bool> seen(index.size(), false);
    // An explicit stack, so a long chain of objects does not deepen the call stack.
    std::vector<oid_t> todo;
    if (root().rootObject) todo.push_back(root().rootObject);
    std::vector<byte> record;
    while (!todo.empty()) {
        oid_t oid = todo.back();
        todo.pop_back();
        if (oid < dbFirstUserId || oid >= index.size()) {
            problem(oid, 0, "a reachable reference leads out of the index");
            continue;
        }
        if (seen[oid]) continue;
        // Marked before its references are followed, so objects that refer to each other are
        // handled once.
        seen[oid] = true;
        offs_t e = index[oid];
        if (e & (dbFreeHandleFlag | dbPageObjectFlag)) {
            problem(oid, e & ~dbFlagsMask, "reachable oid is not live");
            continue;
        }
        if (e == 0 || !readRecord(oid, record)) continue;  // handed out and never stored, or reported
        dbObjectHeader h;
        memcpy(&h, record.data(), sizeof h);
        if (h.classOid == dbIndexRecordMarker) {
            // Filled by the index checker during checkRecords. An index without an entry here ends
            // the trace, and its items are not followed.
            auto it = indexNames.find(oid);
            if (it != indexNames.end())
                for (oid_t named : it->second)
                    if (named) todo.push_back(named);
            continue;
        }
        if (h.classOid < dbFirstUserId) continue;  // a descriptor
        const byte* end = record.data() + record.size();
        for (const byte* p = record.data() + sizeof h; p && p < end;) {
            dbValue v;
            p = dbDecodeValue(p, end, v);
            // Containers need no special step: decoding an array or map leaves p at its first
            // element, so nested references turn up in the same loop. A value that cannot be
            // decoded leaves p null, which ends the scan.
            if (!p || v.type != dbObjectType) continue;
            oid_t target;
            memcpy(&target, v.payload, 4);
            if (target) todo.push_back(target);
        }
    }
}

std::vector<dbVerifyProblem> dbVerifier::run() {
    // Results of an earlier run are dropped, so the same verifier can run again.
    problems.clear();
    extents.clear();
    visitedPages.clear();
    indexNames.clear();
    index.clear();
    if (workingState && !db) {
        problem(0, 0, "only an open database has a working state");
        return problems;
    }
    // The later checks take positions and sizes from the header, so nothing more is checked once
    // it fails.
    if (!loadHeader()) return problems;
    checkRoots();
    loadIndex();
    checkEntries();
    checkFreeChain();
    checkDescriptors();
    checkRecords();
    checkSpace();
    // Needs the indexNames that checkRecords gathered. The comparison of the two copies below
    // applies when no transaction has moved them apart.
    if (workingState) checkReachable();
    // The working copy of a database a writer holds beside this reader is
    // the writer's, changing as it works: only the committed state is read.
    else if ((betweenTransactions || hdr.dirty == 0) && !(db && db->readsBesideWriter())) checkWorkingCopy();
    return problems;
}

// Prints up to limit problems, one per line, and then how many are left: 12 problems with a limit
// of 10 give ten lines and "2 more".
std::string dbFormatProblems(const std::vector<dbVerifyProblem>& problems, size_t limit) {
    std::string out;
    for (size_t i = 0; i < problems.size() && i < limit; i++) {
        const dbVerifyProblem& p = problems[i];
        out += "oid " + number(p.oid) + " at position " + number(p.position) + ": " + p.message + "\n";
    }
    if (problems.size() > limit) out += number(problems.size() - limit) + " more\n";
    return out;
}
