// Garbage collection: not built yet; a collection currently reclaims nothing.
#include "database.h"

void dbDatabase::gc() {
    gcDone = true;
    allocatedDelta = 0;
}
