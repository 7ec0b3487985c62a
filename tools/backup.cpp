// vilnor backup: a copy of the last commit of a database, also one that a
// writer holds open.
#include <cstdio>

#include "commands.h"
#include "model.h"

int cmdBackup(const Args& a) {
    const std::string& copy = a.positional[1];
    const bool compact = a.has("--compact");
    {
        auto db = openForReading(a.positional[0].c_str());
        if (!db) return 2;
        try {
            dbCriticalSection cs(*db);
            if (dbRefusal refused = db->backup(copy.c_str(), compact)) {
                fprintf(stderr, "vilnor backup: %s: %s\n", copy.c_str(), refused.message);
                return 2;
            }
        } catch (const dbException&) {
            return 2;  // reported
        }
    }
    if (!compact) return 0;
    // The copy left the free pages out as holes; compacting it, a database of
    // its own now, moves what lies near its end down and makes it short.
    auto made = openForWriting(copy.c_str());
    if (!made) return 2;
    try {
        dbCriticalSection cs(*made);
        made->compact();
    } catch (const dbException&) {
        return 2;  // reported
    }
    made->close();
    return 0;
}
