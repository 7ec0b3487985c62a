// vilnor gc and create: the commands that change a database.
#include <cstdio>

#include "commands.h"
#include "model.h"

int cmdGc(const Args& a) {
    auto db = openForWriting(a.positional[0].c_str());
    if (!db) return 2;
    {
        dbCriticalSection cs(db->mutex);
        db->gc();
        db->commit();
    }
    db->close();
    return 0;
}

int cmdCreate(const Args& a) {
    auto db = openForWriting(a.positional[0].c_str());
    if (!db) return 2;
    db->close();
    return 0;
}

