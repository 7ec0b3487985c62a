// vilnor gc and create: the commands that change a database.
#include <cstdio>

#include "commands.h"
#include "gc/gc.h"
#include "model.h"

int cmdGc(const Args& a) {
    auto db = openForWriting(a.positional[0].c_str());
    if (!db) return 2;
    {
        dbCriticalSection cs(*db);
        dbGarbageCollector(*db).collect();
        db->commit();
    }
    db->close();
    return 0;
}

int cmdCreate(const Args& a) {
    const std::string& path = a.positional[0];
    if (holdsData(path.c_str())) {
        fprintf(stderr, "vilnor create: %s exists and is not empty; create makes a new database\n", path.c_str());
        return 2;
    }
    auto db = openForWriting(path.c_str());
    if (!db) return 2;
    db->close();
    return 0;
}
