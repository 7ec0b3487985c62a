// vilnor info, stat and classes: what a database holds, in plain words.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "commands.h"
#include "json.h"
#include "model.h"
#include "spacemap.h"
#include "svg.h"

namespace {

// Tallies of the oids by kind. Class descriptors and index records are counted apart from objects,
// so perClass covers ordinary objects and has no entry for a class without any. Tree pages get a
// count but no byte total, since cmdStat derives it from the page size.
struct Census {
    uint64_t objects = 0, descriptors = 0, indices = 0, btreePages = 0, emptyOids = 0, freeOids = 0;
    uint64_t objectBytes = 0, descriptorBytes = 0, indexBytes = 0;
    std::map<oid_t, uint64_t> perClass;
};

// Rounds a record size up to whole allocation quanta, the space it really takes. If the quantum
// were 16, a size of 33 would give (33 + 15) / 16 = 3 quanta, or 48 bytes; an exact multiple stays
// as it is, and 0 stays 0.
uint64_t quantaBytes(uint64_t size) {
    return (size + dbAllocationQuantum - 1) / dbAllocationQuantum * dbAllocationQuantum;
}

// Makes one pass over the oids from dbFirstUserId up to the used end of the working index; lower
// oids are not counted. The caller holds the critical section meanwhile.
Census takeCensus(dbDatabase& db) {
    Census c;
    for (oid_t oid = dbFirstUserId; oid < db.workingIndexUsed(); oid++) {
        offs_t entry;
        switch (entryKind(db, oid, entry)) {
            case EntryKind::free:
                c.freeOids++;
                break;
            case EntryKind::empty:
                c.emptyOids++;
                break;
            case EntryKind::page:
                c.btreePages++;
                break;
            case EntryKind::record: {
                // The header is read only in this case, because the other kinds have no record
                // behind their oid. Its class oid doubles as a tag: two marker values single out
                // descriptors and index records, and any other value is the class of an object.
                dbObjectHeader h = db.getObjectHeader(oid);
                if (h.classOid == dbClassDescriptorMarker) {
                    c.descriptors++;
                    c.descriptorBytes += quantaBytes(h.size);
                } else if (h.classOid == dbIndexRecordMarker) {
                    c.indices++;
                    c.indexBytes += quantaBytes(h.size);
                } else {
                    c.objects++;
                    c.objectBytes += quantaBytes(h.size);
                    c.perClass[h.classOid]++;
                }
                break;
            }
            case EntryKind::unused:
                break;
        }
    }
    return c;
}

// Sizes are in bytes once scanFree returns; while it scans, largestRun is held in quanta.
struct FreeSpace {
    uint64_t freeBytes = 0, runs = 0, largestRun = 0;
};

// Free quanta inside the used space, from the working bitmap.
FreeSpace scanFree(dbDatabase& db) {
    FreeSpace f;
    const dbRoot& w = db.workingRoot();
    // run sits outside the page loop so that a free stretch crossing from one bitmap page to the
    // next counts as one run.
    uint64_t quanta = w.size / dbAllocationQuantum, run = 0;
    for (oid_t p = dbBitmapId; p < w.bitmapEnd; p++) {
        // The mask drops the low bits of the stored position to get the page boundary, which
        // relies on the page size being a power of two. The guard has to outlive the page pointer
        // taken from it.
        dbPageGuard guard = db.readPage(db.getPos(p) & ~offs_t(dbPageSize - 1));
        const byte* page = guard.get();
        // Number of the first quantum this page describes. A page has dbPageSize * 8 bits, so the
        // second page starts at that quantum.
        uint64_t base = uint64_t(p - dbBitmapId) * dbPageSize * 8;
        // The second condition ends the scan at the used size; clear bits beyond it would
        // otherwise count as free space.
        for (uint64_t q = 0; q < dbPageSize * 8 && base + q < quanta; q++) {
            // A set bit is a used quantum, lowest bit first: quantum 10 is bit 2 of byte 1. A used
            // quantum closes the current run, so used, free, free, used, free gives a run of 2
            // here and leaves a run of 1 open.
            if (page[q / 8] & (1u << (q % 8))) {
                if (run) {
                    f.runs++;
                    f.largestRun = std::max(f.largestRun, run);
                }
                run = 0;
            } else {
                run++;
                f.freeBytes += dbAllocationQuantum;
            }
        }
    }
    // A run that reaches the end of the used space has no used quantum after it to close it, so it
    // is recorded here.
    if (run) {
        f.runs++;
        f.largestRun = std::max(f.largestRun, run);
    }
    f.largestRun *= dbAllocationQuantum;
    return f;
}

}  // namespace

// Returns 2 if the database cannot be opened, otherwise 0. The census and the free space scan are
// finished before anything is printed, and both the JSON and the text report draw on the same
// results.
int cmdInfo(const Args& a) {
    auto db = openForReading(a.positional[0].c_str());
    if (!db) return 2;
    dbCriticalSection cs(*db);
    const dbHeader& h = db->getHeader();
    const dbRoot& r = db->committedRoot();
    Census c = takeCensus(*db);
    FreeSpace f = scanFree(*db);
    if (a.has("--json")) {
        JsonWriter j(stdout);
        j.beginObject();
        j.key("file"), j.string(a.positional[0]);
        j.key("committedRoot"), j.number(h.curr);
        j.key("dirty"), j.boolean(h.dirty != 0);
        j.key("initialized"), j.boolean(h.initialized == 1);
        auto root = [&](const char* name, const dbRoot& x) {
            j.key(name);
            j.beginObject();
            j.key("size"), j.unsignedNumber(x.size);
            j.key("index"), j.unsignedNumber(x.index);
            j.key("indexSize"), j.unsignedNumber(x.indexSize);
            j.key("shadowIndex"), j.unsignedNumber(x.shadowIndex);
            j.key("shadowIndexSize"), j.unsignedNumber(x.shadowIndexSize);
            j.key("indexUsed"), j.unsignedNumber(x.indexUsed);
            j.key("freeList"), j.unsignedNumber(x.freeList);
            j.key("bitmapEnd"), j.unsignedNumber(x.bitmapEnd);
            j.key("rootObject"), j.unsignedNumber(x.rootObject);
            j.key("classDescList"), j.unsignedNumber(x.classDescList);
            j.endObject();
        };
        // The header holds two root records and curr picks the committed one, so 1 - curr is the
        // working one: with curr 0, root[1] is working.
        root("committed", h.root[h.curr]);
        root("working", h.root[1 - h.curr]);
        j.key("objects"), j.unsignedNumber(c.objects);
        j.key("classDescriptors"), j.unsignedNumber(c.descriptors);
        j.key("indices"), j.unsignedNumber(c.indices);
        j.key("btreePages"), j.unsignedNumber(c.btreePages);
        j.key("freeOids"), j.unsignedNumber(c.freeOids);
        j.key("freeBytes"), j.unsignedNumber(f.freeBytes);
        j.endObject();
        return 0;
    }
    printf("database      %s\n", a.positional[0].c_str());
    printf("state         %s, %s\n", h.initialized == 1 ? "initialized" : "not initialized",
           h.dirty ? "dirty: not closed cleanly since its last change (shown at its committed state)" : "clean");
    printf("committed     root record %d\n", h.curr);
    auto root = [](const char* name, const dbRoot& x) {
        printf("%s root record:\n", name);
        printf("  used space      %u bytes\n", x.size);
        printf("  object index    at %u, capacity %u entries, %u in use\n", x.index, x.indexSize, x.indexUsed);
        printf("  other index     at %u, capacity %u entries\n", x.shadowIndex, x.shadowIndexSize);
        printf("  free oid chain  %s%u\n", x.freeList ? "starts at " : "empty ", x.freeList);
        // bitmapEnd is exclusive: an end of 5 with a first oid of 3 means 2 pages, oids 3 to 4.
        // The 3 is written into the text, so it must follow dbBitmapId if that changes.
        printf("  bitmap pages    %u (oids 3 to %u)\n", x.bitmapEnd - dbBitmapId, x.bitmapEnd - 1);
        printf("  root object     %u\n", x.rootObject);
        printf("  newest class    %u\n", x.classDescList);
    };
    root("committed", h.root[h.curr]);
    root("working", h.root[1 - h.curr]);
    printf("contents:\n");
    printf("  objects         %llu\n", (unsigned long long)c.objects);
    printf("  class descr.    %llu\n", (unsigned long long)c.descriptors);
    printf("  indices         %llu\n", (unsigned long long)c.indices);
    printf("  B-tree pages    %llu\n", (unsigned long long)c.btreePages);
    printf("  free oids       %llu\n", (unsigned long long)c.freeOids);
    printf("  free space      %llu of %u bytes\n", (unsigned long long)f.freeBytes, r.size);
    return 0;
}

// Splits the used space by purpose. Returns 2 if the database cannot be opened or the drawing
// cannot be written, otherwise 0.
int cmdStat(const Args& a) {
    auto db = openForReading(a.positional[0].c_str());
    if (!db) return 2;
    dbCriticalSection cs(*db);
    const dbRoot& w = db->workingRoot();
    Census c = takeCensus(*db);
    FreeSpace f = scanFree(*db);
    uint64_t bitmap = uint64_t(w.bitmapEnd - dbBitmapId) * dbPageSize;
    // Both copies of the object index take up space, at 4 bytes per entry of capacity, whether the
    // entry is in use or not.
    uint64_t indexCopies = 4 * (uint64_t(w.indexSize) + w.shadowIndexSize);
    uint64_t pages = c.btreePages * dbPageSize;
    // The names serve as JSON keys as well as row labels, so renaming one changes the output that
    // programs read. The rows are computed independently and nothing here makes them add up to the
    // used size.
    struct Row {
        const char* name;
        uint64_t bytes;
    } rows[] = {{"header", dbPageSize},          {"records", c.objectBytes}, {"descriptors", c.descriptorBytes},
                {"index records", c.indexBytes}, {"B-tree pages", pages},    {"bitmap", bitmap},
                {"index copies", indexCopies},   {"free", f.freeBytes}};
    // The share of free space outside the largest run: 100 free bytes with a largest run of 40
    // give 0.6, and a single run gives 0. With nothing free the division is avoided and the result
    // is 0.
    double fragmentation = f.freeBytes ? 1.0 - double(f.largestRun) / double(f.freeBytes) : 0.0;
    // The drawing is written before any report, so a failure leaves stdout empty. With success the
    // normal report still follows.
    if (a.has("--svg")) {
        std::string out = a.get("--svg");
        if (!writeFile(out, drawSpaceMap(*db, a.positional[0]))) {
            fprintf(stderr, "vilnor stat: cannot write %s: %s\n", out.c_str(), strerror(errno));
            return 2;
        }
    }
    if (a.has("--json")) {
        JsonWriter j(stdout);
        j.beginObject();
        j.key("size"), j.unsignedNumber(w.size);
        j.key("space");
        j.beginObject();
        for (const Row& r : rows) j.key(r.name), j.unsignedNumber(r.bytes);
        j.endObject();
        j.key("freeRuns"), j.unsignedNumber(f.runs);
        j.key("largestFreeRun"), j.unsignedNumber(f.largestRun);
        j.key("fragmentation"), j.real(fragmentation);
        j.endObject();
        return 0;
    }
    printf("used space %u bytes\n", w.size);
    for (const Row& r : rows) {
        // A used size of 0 prints 0.0% in place of dividing by zero.
        printf("  %-14s %12llu bytes  %5.1f%%\n", r.name, (unsigned long long)r.bytes,
               w.size ? 100.0 * double(r.bytes) / w.size : 0.0);
    }
    printf("free space in %llu runs, the largest %llu bytes; fragmentation %.1f%%\n", (unsigned long long)f.runs,
           (unsigned long long)f.largestRun, 100 * fragmentation);
    return 0;
}

// Counts the objects of all classes in one census, then follows the class list and looks up each
// descriptor's count by oid. A class oid found in records but absent from that list is not shown.
int cmdClasses(const Args& a) {
    auto db = openForReading(a.positional[0].c_str());
    if (!db) return 2;
    dbCriticalSection cs(*db);
    Census c = takeCensus(*db);
    bool json = a.has("--json");
    JsonWriter j(stdout);
    if (json) j.beginArray();
    for (dbClassDescriptor* d = db->getClassList(); d; d = d->next) {
        // The lookup tests for the key first, so a class without objects reports 0 and adds no
        // entry to the map.
        uint64_t count = c.perClass.count(d->oid) ? c.perClass[d->oid] : 0;
        if (json) {
            j.beginObject();
            j.key("oid"), j.unsignedNumber(d->oid);
            j.key("class"), j.bytes(d->className, strlen(d->className));
            j.key("fields");
            j.beginArray();
            for (uint32_t i = 0; i < d->nFields; i++) j.bytes(d->fieldNames[i], strlen(d->fieldNames[i]));
            j.endArray();
            j.key("objects"), j.unsignedNumber(count);
            j.endObject();
        } else {
            printf("%u %s (", d->oid, d->className);
            // The separator goes before every field but the first, giving a line such as "7 Item
            // (name, size) 1 object"; a class without fields prints empty parentheses.
            for (uint32_t i = 0; i < d->nFields; i++) printf("%s%s", i ? ", " : "", d->fieldNames[i]);
            printf(") %llu object%s\n", (unsigned long long)count, count == 1 ? "" : "s");
        }
    }
    // The array is closed after the loop, so a database without classes still yields a valid empty
    // array.
    if (json) j.endArray();
    return 0;
}
