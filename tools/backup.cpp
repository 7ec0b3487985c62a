// vilnor backup: a copy of the last commit of a database, also one that a
// writer holds open.
#include <cstdio>

#include "commands.h"
#include "model.h"

int cmdBackup(const Args& a) {
    const std::string& copy = a.positional[1];
    auto db = openForReading(a.positional[0].c_str());
    if (!db) return 2;
    try {
        dbCriticalSection cs(*db);
        if (dbRefusal refused = db->backup(copy.c_str(), a.has("--compact"))) {
            fprintf(stderr, "vilnor backup: %s: %s\n", copy.c_str(), refused.message);
            return 2;
        }
    } catch (const dbException&) {
        return 2;  // reported
    }
    return 0;
}
