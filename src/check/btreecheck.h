// The tree checker: verifies an index record and every page of its tree, in
// the committed or the working state, for the verifier, the tools and the
// tests. It reads only; the caller holds the database lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"

class dbDatabase;

// Which state of the database a check reads.
enum class dbTreeState { working, committed };

struct dbBtreeCheckReport {
    std::vector<oid_t> pages;  // every page visited, in walk order
    uint64_t items = 0;        // items in the leaves
    std::string problem;       // the first fault found, empty when sound
    // With collectItems set, also what the leaves name, in tree order: the
    // object of every item and, in an index of references, every key.
    bool collectItems = false;
    std::vector<oid_t> objects;
    std::vector<oid_t> keys;
};

// Checks an index and its tree: record fields, page oids (each once), keys
// in order within and across pages, separators bounding their children,
// uniform leaf depth, page fill and string page packing. Fills report.pages
// with every page visited. False: report.problem says why.
bool dbCheckIndex(dbDatabase* db, oid_t index, dbTreeState state, dbBtreeCheckReport& report);
// The same for a tree given by its root, height and key type.
bool dbCheckTree(dbDatabase* db, oid_t root, int height, int keyType, dbTreeState state, dbBtreeCheckReport& report);
