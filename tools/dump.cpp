// vilnor dump: objects as JSON, following references from the root object.
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "commands.h"
#include "values.h"

// Walks the references breadth first from the start object and writes each object as it is taken
// from the queue. Bad arguments or a failed open return 2 before any JSON is written; a missing or
// damaged object returns 1, but the walk goes on and the document is still closed properly.
int cmdDump(const Args& a) {
    unsigned long long start = 0, depthLimit = ~0ull;
    // The upper bound matters because start is cast to oid_t below.
    if (a.has("--oid") && (!parseUnsigned(a.get("--oid"), start) || start == 0 || start > 0xFFFFFFFFull)) {
        fprintf(stderr, "vilnor dump: --oid takes an object identifier (1 to 4294967295)\n");
        return 2;
    }
    if (a.has("--depth") && !parseUnsigned(a.get("--depth"), depthLimit)) {
        fprintf(stderr, "vilnor dump: --depth takes a number\n");
        return 2;
    }
    auto db = openForReading(a.positional[0].c_str());
    if (!db) return 2;
    dbCriticalSection cs(*db);
    // Without a root object start is 0: nothing is queued, and the output has an empty "objects"
    // array with status 0.
    if (!a.has("--oid")) start = db->getRootObject();

    JsonWriter j(stdout);
    j.beginObject();
    j.key("start"), j.unsignedNumber(start);
    j.key("objects");
    j.beginArray();
    std::deque<std::pair<oid_t, unsigned long long>> queue;
    std::unordered_set<oid_t> seen;
    int status = 0;
    if (start) {
        queue.push_back({oid_t(start), 0});
        // Oids are marked when queued, not when taken, so cycles end and an object referred to
        // twice is written once, at its smallest depth.
        seen.insert(oid_t(start));
    }
    while (!queue.empty()) {
        auto [oid, depth] = queue.front();
        queue.pop_front();
        Object obj;
        j.beginObject();
        j.key("oid"), j.unsignedNumber(oid);
        if (!loadObject(*db, oid, obj)) {
            j.key("missing"), j.boolean(true);
            j.endObject();
            status = 1;
            continue;
        }
        // An index is described but its items are not followed.
        if (obj.kind == dbIndexRecordMarker) {
            IndexInfo info;
            loadIndexInfo(*db, oid, info);
            j.key("index");
            j.beginObject();
            j.key("keyType"), j.string(typeName(info.keyType));
            j.key("unique"), j.boolean(info.unique);
            j.key("height"), j.unsignedNumber(info.height);
            j.endObject();
            j.endObject();
            continue;
        }
        if (obj.kind == dbClassDescriptorMarker) {
            j.key("classDescriptor"), j.boolean(true);
            j.endObject();
            continue;
        }
        j.key("class"), j.bytes(obj.className.data(), obj.className.size());
        j.key("fields");
        j.beginObject();
        for (const Field& f : obj.fields) {
            // A JSON key must be a string, so a name that is not UTF-8 is written as base64 behind
            // a prefix.
            j.key(JsonWriter::isUtf8(reinterpret_cast<const unsigned char*>(f.name.data()), f.name.size())
                      ? f.name
                      : "$base64:" +
                            JsonWriter::base64(reinterpret_cast<const unsigned char*>(f.name.data()), f.name.size()));
            writeValue(j, f.value);
        }
        j.endObject();
        if (!obj.problem.empty()) {
            j.key("problem"), j.string(obj.problem);
            status = 1;
        }
        j.endObject();
        // With --depth 0 only the start object is written; with --depth 1 also those it refers to
        // directly.
        if (depth < depthLimit) {
            std::vector<oid_t> refs;
            for (const Field& f : obj.fields) collectRefs(f.value, refs);
            for (oid_t r : refs)
                if (seen.insert(r).second) queue.push_back({r, depth + 1});
        }
    }
    j.endArray();
    j.endObject();
    return status;
}
