// The vilnor command: inspect databases.
#include <cstdio>
#include <cstring>
#include <string>

#include "database.h"
#include "file.h"

namespace {

void printRoot(const char* name, const dbRoot& r) {
    printf("%s root:\n", name);
    printf("  size            %u\n", r.size);
    printf("  index           %u (capacity %u entries, %u in use)\n", r.index, r.indexSize, r.indexUsed);
    printf("  shadow index    %u (capacity %u entries)\n", r.shadowIndex, r.shadowIndexSize);
    printf("  free list       %u\n", r.freeList);
    printf("  bitmap end      %u (%u bitmap pages)\n", r.bitmapEnd, r.bitmapEnd - dbBitmapId);
    printf("  root object     %u\n", r.rootObject);
    printf("  class list      %u\n", r.classDescList);
}

int info(const char* path) {
    dbFile f;
    if (int rc = f.open(path, dbFile::readOnly)) {
        char text[256];
        fprintf(stderr, "vilnor: cannot open %s: %s\n", path, dbFile::errorText(rc, text, sizeof text));
        return 2;
    }
    alignas(8) byte page[dbPageSize] = {};
    int rc = f.read(0, page, dbPageSize);
    if (rc != 0 && rc != -1) {
        fprintf(stderr, "vilnor: cannot read %s\n", path);
        return 2;
    }
    dbHeader h;
    memcpy(&h, page, sizeof h);
    printf("database %s\n", path);
    printf("  state           %s, %s\n", h.initialized == 1 ? "initialized" : "not initialized",
           h.dirty ? "dirty (not closed cleanly since the last change)" : "clean");
    printf("  committed root  %d\n", h.curr);
    printf("  header          %s\n", h.isValid() ? "valid" : "INVALID");
    if (h.curr == 0 || h.curr == 1) {
        printRoot("committed", h.root[h.curr]);
        printRoot("working", h.root[1 - h.curr]);
    }
    return h.isValid() ? 0 : 1;
}

int create(const char* path) {
    dbDatabase db(1, nullptr, dbDatabase::defaultPoolBytes / dbPageSize);
    if (!db.open(path)) return 2;
    db.close();
    return 0;
}

void usage(FILE* out) {
    fprintf(out,
            "usage: vilnor COMMAND FILE\n"
            "commands:\n"
            "  info FILE     print the header and both roots\n"
            "  create FILE   create an empty database\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        usage(stdout);
        return 0;
    }
    if (argc != 3) {
        usage(stderr);
        return 2;
    }
    std::string cmd = argv[1];
    try {
        if (cmd == "info") return info(argv[2]);
        if (cmd == "create") return create(argv[2]);
    } catch (...) {
        fprintf(stderr, "vilnor: failed\n");
        return 2;
    }
    usage(stderr);
    return 2;
}
