// vilnor export: a complete logical backup of the reachable graph as JSON.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "commands.h"
#include "indexwalk.h"
#include "values.h"

namespace {

void writeName(JsonWriter& j, const std::string& name) { j.bytes(name.data(), name.size()); }

}  // namespace

int cmdExport(const Args& a) {
    auto db = openForReading(a.positional[0].c_str());
    if (!db) return 2;
    FILE* out = stdout;
    if (a.has("--output")) {
        out = fopen(a.get("--output").c_str(), "w");
        if (!out) {
            fprintf(stderr, "vilnor export: cannot write %s: %s\n", a.get("--output").c_str(), strerror(errno));
            return 2;
        }
    }
    int status = 0;
    {
        dbCriticalSection cs(*db);
        JsonWriter j(out);
        j.beginObject();
        j.key("format"), j.string("vilnor-export");
        j.key("version"), j.number(1);
        oid_t root = db->getRootObject();
        j.key("root"), j.unsignedNumber(root);
        std::deque<oid_t> queue;
        std::unordered_set<oid_t> seen;
        std::vector<IndexInfo> indices;
        if (root) {
            queue.push_back(root);
            seen.insert(root);
        }
        auto reach = [&](oid_t oid) {
            if (oid && seen.insert(oid).second) queue.push_back(oid);
        };
        j.key("objects");
        j.beginArray();
        // Breadth first from the root, indices in the order they are met; an
        // index's items are reached through it.
        while (!queue.empty()) {
            oid_t oid = queue.front();
            queue.pop_front();
            IndexInfo info;
            if (loadIndexInfo(*db, oid, info)) {
                indices.push_back(info);
                std::string problem;
                if (!walkIndex(
                        *db, info,
                        [&](const Value& key, oid_t item) {
                            if (key.type == dbObjectType) reach(oid_t(key.integer));
                            reach(item);
                            return true;
                        },
                        problem)) {
                    fprintf(stderr, "vilnor export: index %u: %s\n", oid, problem.c_str());
                    status = 1;
                }
                continue;
            }
            Object obj;
            if (!loadObject(*db, oid, obj) || obj.kind < dbFirstUserId) {
                fprintf(stderr, "vilnor export: reference to %u, which holds no object\n", oid);
                status = 1;
                continue;
            }
            if (!obj.problem.empty()) {
                fprintf(stderr, "vilnor export: object %u: %s\n", oid, obj.problem.c_str());
                status = 1;
            }
            j.beginObject();
            j.key("oid"), j.unsignedNumber(oid);
            j.key("class"), writeName(j, obj.className);
            j.key("fields");
            j.beginArray();
            std::vector<oid_t> refs;
            for (const Field& f : obj.fields) {
                j.beginArray();
                writeName(j, f.name);
                writeValue(j, f.value);
                j.endArray();
                collectRefs(f.value, refs);
            }
            j.endArray();
            j.endObject();
            for (oid_t r : refs) reach(r);
        }
        j.endArray();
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
                    return true;
                },
                problem);
            j.endArray();
            j.endObject();
        }
        j.endArray();
        j.endObject();
    }
    if (out != stdout) fclose(out);
    return status;
}

