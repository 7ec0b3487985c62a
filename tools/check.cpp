// vilnor check: the full verifier of the committed state, plus dangling
// references (in objects and as keys of reference-keyed indices) as
// warnings.
#include <cstdio>
#include <unordered_set>

#include "check/verify.h"
#include "commands.h"
#include "indexwalk.h"
#include "json.h"
#include "model.h"
#include "os/file.h"
#include "progress.h"

namespace {

struct Warning {
    oid_t oid;
    oid_t target;
    bool key;  // target is a key of the index oid, not a reference of the object oid
};

int report(const Args& a, const std::vector<dbVerifyProblem>& problems, const std::vector<Warning>& warnings);

// A file whose damage stops the open itself (a broken descriptor chain, say)
// is still checked as a plain image, without the B-trees. What the open
// refused is damage too, also where the image check finds nothing else.
int checkUnopenable(const Args& a, const char* refusal) {
    std::unique_ptr<dbFile> image = openImage(a.positional[0].c_str());
    if (!image) return 2;
    dbVerifier verifier(*image);
    Progress progress(a.has("--quiet"));
    progress.begin("checking the file");
    std::vector<dbVerifyProblem> problems = verifier.run();
    progress.end();
    if (problems.empty()) {
        problems.push_back(
            {0, 0, std::string("the database cannot be opened: ") + (refusal ? refusal : "the open failed")});
    }
    return report(a, problems, {});
}

}  // namespace

int cmdCheck(const Args& a) {
    const char* before = lastReportedError();
    auto db = openForReading(a.positional[0].c_str());
    if (!db) {
        const char* refusal = lastReportedError();
        return checkUnopenable(a, refusal != before ? refusal : nullptr);
    }
    dbCriticalSection cs(*db);
    Progress progress(a.has("--quiet"));
    progress.begin("checking the structure");

    dbVerifier verifier(*db);
    verifier.useBtreeChecker();
    std::vector<dbVerifyProblem> problems;
    // Each pass keeps what it found when the engine stops it on damage: the
    // problems are listed, never lost behind the error.
    try {
        problems = verifier.run();
    } catch (const dbException& e) {
        problems.push_back({0, 0, std::string("the check of the structure stopped: ") + e.message});
    } catch (const dbCheckFailure& f) {
        problems.push_back({0, 0, std::string("the check of the structure stopped: ") + f.condition});
    }
    std::unordered_set<oid_t> listed;
    for (const dbVerifyProblem& p : problems) listed.insert(p.oid);

    // References to oids that hold no object are the host's affair, but
    // worth knowing about.
    std::vector<Warning> warnings;
    auto dangles = [&](oid_t r) {
        offs_t entry;
        EntryKind k = entryKind(*db, r, entry);
        return k != EntryKind::record && k != EntryKind::empty;
    };
    uint32_t used = db->workingIndexUsed();
    auto referencesOf = [&](oid_t oid) {
        IndexInfo index;
        if (loadIndexInfo(*db, oid, index)) {
            if (index.keyType != dbObjectType) return;
            // A damaged tree is a problem the verifier lists already.
            std::string problem;
            walkIndex(
                *db, index,
                [&](const Value& key, oid_t) {
                    oid_t r = oid_t(key.integer);
                    if (r != 0 && dangles(r)) warnings.push_back({oid, r, true});
                    return true;
                },
                problem);
            return;
        }
        Object obj;
        if (!loadObject(*db, oid, obj) || obj.kind < dbFirstUserId) return;
        std::vector<oid_t> refs;
        for (const Field& f : obj.fields) collectRefs(f.value, refs);
        for (oid_t r : refs) {
            if (dangles(r)) warnings.push_back({oid, r, false});
        }
    };
    progress.begin("checking references", used - dbFirstUserId, "oids");
    for (oid_t oid = dbFirstUserId; oid < used; oid++) {
        progress.update(oid - dbFirstUserId);
        try {
            referencesOf(oid);
        } catch (const dbException& e) {
            if (!listed.count(oid)) problems.push_back({oid, 0, std::string("cannot be read: ") + e.message});
        }
    }
    progress.end();
    return report(a, problems, warnings);
}

namespace {

int report(const Args& a, const std::vector<dbVerifyProblem>& problems, const std::vector<Warning>& warnings) {
    if (a.has("--json")) {
        JsonWriter j(stdout);
        j.beginObject();
        j.key("ok"), j.boolean(problems.empty());
        j.key("problems");
        j.beginArray();
        for (const auto& p : problems) {
            j.beginObject();
            j.key("oid"), j.unsignedNumber(p.oid);
            j.key("position"), j.unsignedNumber(p.position);
            j.key("message"), j.string(p.message);
            j.endObject();
        }
        j.endArray();
        j.key("warnings");
        j.beginArray();
        for (const auto& w : warnings) {
            j.beginObject();
            j.key("oid"), j.unsignedNumber(w.oid);
            j.key(w.key ? "danglingKey" : "danglingReference"), j.unsignedNumber(w.target);
            j.endObject();
        }
        j.endArray();
        j.endObject();
    } else {
        for (const auto& p : problems)
            printf("problem: oid %u at position %u: %s\n", p.oid, p.position, p.message.c_str());
        for (const auto& w : warnings) {
            if (w.key) printf("warning: index %u has the key %u, which holds no object\n", w.oid, w.target);
            else printf("warning: oid %u refers to %u, which holds no object\n", w.oid, w.target);
        }
        printf("%s: %zu problem%s, %zu warning%s\n", problems.empty() ? "ok" : "damaged", problems.size(),
               problems.size() == 1 ? "" : "s", warnings.size(), warnings.size() == 1 ? "" : "s");
    }
    return problems.empty() ? 0 : 1;
}

}  // namespace
