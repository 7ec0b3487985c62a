// dbVerifier: a consistency check of the committed state of a database, or
// of the working state of an open one.
//
// It walks the committed root and the committed object index and checks the
// space accounting (the committed bitmap marks exactly page 0, both index
// copies, the bitmap pages and every record and page object, with no overlap
// and nothing beyond the root's size), the form of every entry, the free oid
// chain, the class descriptor chain, and that every application record
// decodes to exactly its size with as many top-level values as its class has
// fields. Index records (kind word 2) are handed to an index checker that
// the B-tree code installs; the page objects it reports as visited are then
// known to be reachable.
//
// On a file closed cleanly the next open takes the working root and the
// working index copy as they stand, so they are checked too: the working
// root must be the committed one with the index copies swapped, and the
// used part of both copies must be equal.
//
// The committed state is never changed by a transaction, so the check may
// run on an open database at any time (with its lock held) or on a file
// image that no database has open.
//
// In the working-state mode the same checks read the working root and the
// working index of an open database, in the middle of a transaction, as far
// as they hold there: the index copies may differ in size (the index grew),
// entries may say modified, and the bitmap may still mark what the
// transaction freed (space is released at commit), so leaked quanta are no
// problem. Added is that everything the working root reaches is live:
// what records refer to and, with the B-tree checker, what the indices they
// reach hold and the objects their keys name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/types.h"
#include "store/header.h"

class dbDatabase;
class dbFile;

struct dbVerifyProblem {
    oid_t oid;        // the object concerned, 0 when none
    offs_t position;  // the byte position concerned
    std::string message;
};

class dbVerifier {
public:
    // Checks one index record and everything it reaches. Appends problems
    // and the oids of the page objects it visited.
    using IndexChecker = std::function<void(dbVerifier& verifier, oid_t indexOid,
                                            std::vector<dbVerifyProblem>& problems, std::vector<oid_t>& visitedPages)>;

    // On an open database; the caller holds its lock. Reads go through the
    // database's page pool.
    explicit dbVerifier(dbDatabase& db);
    // On a file no database has open; page 0 is read from the file, and its
    // commit trailer decides which root is committed, as at open.
    explicit dbVerifier(dbFile& file);

    // With a checker installed, a page object that no index reaches is a
    // problem too (leaked B-tree pages).
    void setIndexChecker(IndexChecker checker) { indexChecker = std::move(checker); }
    // Installs the B-tree checker of the open database: every committed tree
    // is checked, and every page object must belong to exactly one.
    void useBtreeChecker();
    // Checks the working copy (see above) also when page 0 says dirty: true
    // on an open database after commit, rollback and open; not on a file
    // left dirty by a crash. A clean header always has it checked.
    void setBetweenTransactions(bool on) { betweenTransactions = on; }
    // Checks the working state of the open database instead (see above).
    void setWorkingState(bool on) { workingState = on; }

    std::vector<dbVerifyProblem> run();

    // ---- for index checkers ----------------------------------------------
    const dbHeader& header() const { return hdr; }
    const dbRoot& committedRoot() const { return hdr.root[hdr.curr & 1]; }
    // Entry of an oid in the state checked (free-form 4 when out of range).
    offs_t committedEntry(oid_t oid) const;
    // Copies committed bytes; false (and zeros) when they cannot be read.
    bool read(offs_t pos, void* buf, size_t size);

private:
    struct Extent {
        uint64_t pos;
        uint64_t size;
        oid_t oid;
    };
    void problem(oid_t oid, offs_t pos, std::string message);
    bool loadHeader();
    void checkRoots();
    void loadIndex();
    void checkEntries();
    void checkFreeChain();
    void checkDescriptors();
    void checkRecords();
    void checkSpace();
    void checkWorkingCopy();
    void checkReachable();
    const dbRoot& root() const { return workingState ? hdr.root[1 - (hdr.curr & 1)] : committedRoot(); }
    bool readRecord(oid_t oid, std::vector<byte>& record);

    dbDatabase* db = nullptr;
    dbFile* file = nullptr;
    dbHeader hdr{};
    bool betweenTransactions = false;
    bool workingState = false;
    IndexChecker indexChecker;
    std::vector<offs_t> index;  // the index of the state checked, indexUsed entries
    std::vector<Extent> extents;
    std::vector<oid_t> visitedPages;
    std::vector<uint32_t> descriptorFields;  // per oid: field count + 1 of a descriptor, else 0
    // Per index the B-tree checker saw in the working state: the oids its
    // leaves name.
    std::unordered_map<oid_t, std::vector<oid_t>> indexNames;
    std::vector<dbVerifyProblem> problems;
};

// One line per problem: "oid N at position P: message".
std::string dbFormatProblems(const std::vector<dbVerifyProblem>& problems, size_t limit = 20);
