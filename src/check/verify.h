// dbVerifier: a consistency check of the committed state of a database.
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
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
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
    using IndexChecker =
        std::function<void(dbVerifier& verifier, oid_t indexOid, std::vector<dbVerifyProblem>& problems,
                           std::vector<oid_t>& visitedPages)>;

    // On an open database; the caller holds its lock. Reads go through the
    // database's page pool.
    explicit dbVerifier(dbDatabase& db);
    // On a file no database has open; page 0 is read from the file.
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

    std::vector<dbVerifyProblem> run();

    // ---- for index checkers ----------------------------------------------
    const dbHeader& header() const { return hdr; }
    const dbRoot& committedRoot() const { return hdr.root[hdr.curr & 1]; }
    // Committed entry of an oid (free-form 4 when out of range).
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
    bool readRecord(oid_t oid, std::vector<byte>& record);

    dbDatabase* db = nullptr;
    dbFile* file = nullptr;
    dbHeader hdr{};
    bool betweenTransactions = false;
    IndexChecker indexChecker;
    std::vector<offs_t> index;  // the committed index, indexUsed entries
    std::vector<Extent> extents;
    std::vector<oid_t> visitedPages;
    std::vector<uint32_t> descriptorFields;  // per oid: field count + 1 of a descriptor, else 0
    std::vector<dbVerifyProblem> problems;
};

// One line per problem: "oid N at position P: message".
std::string dbFormatProblems(const std::vector<dbVerifyProblem>& problems, size_t limit = 20);
