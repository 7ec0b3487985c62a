// vilnor export: a complete logical backup of what the root object reaches,
// as JSON (docs/export-format.md), written while it is read.
//
// The graph is walked breadth first from the root; what is held meanwhile
// is one bit per oid (met or not), the oids met and not yet written, and
// the one object being written.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "commands.h"
#include "indexwalk.h"
#include "progress.h"
#include "values.h"

namespace {

// The version this export writes; import reads it and the ones before.
constexpr int formatVersion = 2;

// The oids met on the walk, each once, in the order met.
class Frontier {
public:
    explicit Frontier(oid_t used) : met(used) {}
    void reach(oid_t oid) {
        if (oid == 0) return;
        // An oid beyond the index is damage; it is reported once, as any
        // oid that holds no object.
        bool first = oid < met.size() ? !met[oid] : beyond.insert(oid).second;
        if (!first) return;
        if (oid < met.size()) met[oid] = true;
        queue.push_back(oid);
    }
    bool empty() const { return queue.empty(); }
    oid_t take() {
        oid_t oid = queue.front();
        queue.pop_front();
        return oid;
    }

private:
    std::vector<bool> met;
    std::unordered_set<oid_t> beyond;
    std::deque<oid_t> queue;
};

// Records in the index: what the walk can at most write, for the progress.
uint64_t countRecords(dbDatabase& db) {
    uint64_t n = 0;
    offs_t entry;
    for (oid_t oid = dbFirstUserId; oid < db.workingIndexUsed(); oid++)
        n += entryKind(db, oid, entry) == EntryKind::record;
    return n;
}

}  // namespace

int cmdExport(const Args& a) {
    auto db = openForReading(a.positional[0].c_str());
    if (!db) return 2;
    const std::string output = a.get("--output");
    FILE* out = stdout;
    bool regularOutput = false;  // a file of its own, to remove when the backup fails
    if (a.has("--output")) {
        out = fopen(output.c_str(), "w");
        if (!out) {
            fprintf(stderr, "vilnor export: cannot write %s: %s\n", output.c_str(), strerror(errno));
            return 2;
        }
        struct stat st;
        regularOutput = fstat(fileno(out), &st) == 0 && S_ISREG(st.st_mode);
    }
    // A backup written to the terminal would mix with the progress line.
    Progress progress(a.has("--quiet") || (out == stdout && isatty(STDOUT_FILENO)));
    int status = 0;
    {
        dbCriticalSection cs(*db);
        if (progress.active()) progress.begin("exporting", countRecords(*db), "records");
        JsonWriter j(out, !a.has("--compact"));
        j.beginObject();
        j.key("format"), j.string("vilnor-export");
        j.key("version"), j.number(formatVersion);
        oid_t root = db->getRootObject();
        j.key("root"), j.unsignedNumber(root);
        Frontier frontier(db->workingIndexUsed());
        frontier.reach(root);
        std::vector<IndexInfo> indices;
        uint64_t items = 0, written = 0;
        j.key("objects");
        j.beginArray();
        // Indices come in the order they are met; an index's items are
        // reached through it, its keys too when they are references.
        while (!frontier.empty()) {
            oid_t oid = frontier.take();
            progress.update(++written);
            IndexInfo info;
            if (loadIndexInfo(*db, oid, info)) {
                indices.push_back(info);
                std::string problem;
                if (!walkIndex(
                        *db, info,
                        [&](const Value& key, oid_t item) {
                            if (key.type == dbObjectType) frontier.reach(oid_t(key.integer));
                            frontier.reach(item);
                            items++;
                            return true;
                        },
                        problem)) {
                    Progress::clearLine();
                    fprintf(stderr, "vilnor export: index %u: %s\n", oid, problem.c_str());
                    status = 1;
                }
                continue;
            }
            Object obj;
            if (!loadObject(*db, oid, obj) || obj.kind < dbFirstUserId) {
                Progress::clearLine();
                fprintf(stderr, "vilnor export: reference to %u, which holds no object\n", oid);
                status = 1;
                continue;
            }
            if (!obj.problem.empty()) {
                Progress::clearLine();
                fprintf(stderr, "vilnor export: object %u: %s\n", oid, obj.problem.c_str());
                status = 1;
            }
            j.beginObject();
            j.key("oid"), j.unsignedNumber(oid);
            j.key("class"), j.bytes(obj.className.data(), obj.className.size());
            j.key("fields");
            j.beginArray();
            std::vector<oid_t> refs;
            for (const Field& f : obj.fields) {
                j.beginArray();
                j.bytes(f.name.data(), f.name.size());
                writeValue(j, f.value);
                j.endArray();
                collectRefs(f.value, refs);
            }
            j.endArray();
            j.endObject();
            for (oid_t r : refs) frontier.reach(r);
        }
        j.endArray();
        progress.begin("exporting index items", items, "items");
        written = 0;
        j.key("indices");
        j.beginArray();
        for (const IndexInfo& info : indices) {
            j.beginObject();
            j.key("oid"), j.unsignedNumber(info.oid);
            j.key("keyType"), j.number(info.keyType);
            j.key("unique"), j.boolean(info.unique);
            j.key("items");
            j.beginArray();
            std::string problem;
            walkIndex(
                *db, info,
                [&](const Value& key, oid_t item) {
                    j.beginArray();
                    writeValue(j, key);
                    j.unsignedNumber(item);
                    j.endArray();
                    progress.update(++written);
                    return true;
                },
                problem);
            j.endArray();
            j.endObject();
        }
        j.endArray();
        j.endObject();
        progress.end();
    }
    // A backup cut short by a full disk must not pass for a whole one.
    bool failed = fflush(out) != 0 || ferror(out);
    if (out != stdout) failed = fclose(out) != 0 || failed;
    if (failed) {
        fprintf(stderr, "vilnor export: cannot write %s: %s\n", out == stdout ? "the backup" : output.c_str(),
                strerror(errno));
        if (regularOutput) ::unlink(output.c_str());
        return 2;
    }
    return status;
}
