// NewDatabase: where vilnor import builds a database, so that an import
// that does not complete leaves nothing that refuses the next one.
//
// A plain file is built under a temporary name in its folder,
// ".NAME.import-PID", and renamed over the target only once it is complete
// and on the disk. An import killed before leaves only that name, which the
// next import of the same target removes once no process holds it.
//
// A database of segments, or a target that is no plain file (a symbolic
// link, say), is built in place: a failed import removes the files it
// created and cuts the others back to the size they had. A killed one
// leaves a database whose committed state is still the empty one of a new
// database, and create and import take such a database as no data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// True when the database at path holds committed data: a file of it holds
// bytes, and its committed state is not that of a new, empty database. A
// database that cannot be opened to tell (another process holds it, or it
// is no database) counts as holding data.
bool holdsCommittedData(const char* path);

class NewDatabase {
public:
    explicit NewDatabase(std::string target) : target(std::move(target)) {}
    // Removes what an incomplete build made.
    ~NewDatabase();
    NewDatabase(const NewDatabase&) = delete;
    NewDatabase& operator=(const NewDatabase&) = delete;

    // Decides where to build; false, with why, when the target takes no new
    // database.
    bool prepare(std::string& why);
    // Where to open the database and build it.
    const std::string& path() const { return temporary.empty() ? target : temporary; }
    // Once the database is built and closed, makes it the target; false,
    // with why, when that fails (the build is then removed).
    bool complete(std::string& why);

private:
    void removeStaleTemporaries(const std::string& folder, const std::string& prefix);

    std::string target;
    std::string temporary;  // empty when built in place
    struct File {
        std::string name;
        bool existed;
        uint64_t size;
    };
    std::vector<File> files;  // of a build in place, as they were before it
    bool replaces = false;    // the target exists (empty) and is replaced
    unsigned mode = 0;        // its permissions, which the new file takes
    bool done = false;
};
