// Fuzzes open with an arbitrary file image: the open, a walk of the object
// graph from the root, every index through searches and iterators both ways,
// then a store and a commit. Whatever the image holds, no call may crash or
// read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kit/memoryfile.h"
#include "store/database.h"
#include "vilnor.h"

namespace {

void quiet(int, const char*) {}

// Walks one object with the reader and returns the references it holds.
void walk(vilnor_db_t db, vilnor_oid_t oid, std::vector<vilnor_oid_t>& refs) {
    vilnor_load_t l = vilnor_begin_load_object(db, oid);
    if (!l) return;
    vilnor_get_class_name(l);
    int budget = 100000;
    while (vilnor_next_field(l)) {
        int type, length;
        void* value;
        vilnor_get_value(l, &type, &value, &length);
        if (type == vilnor_object_type && refs.size() < 10000) refs.push_back(*static_cast<vilnor_oid_t*>(value));
        while (budget-- > 0 && vilnor_next_element(l)) {
            vilnor_get_value(l, &type, &value, &length);
            if (type == vilnor_object_type && refs.size() < 10000) refs.push_back(*static_cast<vilnor_oid_t*>(value));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 22)) return 0;
    auto db = std::make_unique<dbDatabase>(1, quiet, dbPagePool::minPoolSize);
    auto file = std::make_unique<dbMemoryFile>(std::make_shared<dbMemoryImage>(data, size));
    bool opened = false;
    try {
        opened = db->open(std::move(file));
    } catch (...) {}
    if (!opened) return 0;
    vilnor_db_t h = db.get();
    std::vector<vilnor_oid_t> queue{vilnor_get_root_object(h)};
    for (size_t i = 0; i < queue.size() && i < 2000; i++) walk(h, queue[i], queue);

    uint32_t used = db->workingIndexUsed();
    for (oid_t oid = dbFirstUserId; oid < used && oid < dbFirstUserId + 4000; oid++) {
        vilnor_oid_t* sel = nullptr;
        int n = vilnor_index_search(h, oid, 0, nullptr, 0, 0, nullptr, 0, 0, &sel);
        (void)n;
        vilnor_free_selection(h, sel);
        for (int asc = 0; asc < 2; asc++) {
            vilnor_iterator_t it = vilnor_create_index_iterator(h, oid, 0, nullptr, 0, 0, nullptr, 0, 0, asc);
            for (int k = 0; it && k < 100000 && vilnor_index_iterator_next(it); k++) {}
            vilnor_free_index_iterator(it);
        }
    }
    vilnor_oid_t oid = vilnor_allocate_object(h);
    vilnor_store_t s = vilnor_begin_store_object(h, oid, "Fuzz");
    int x = 42;
    vilnor_store_object_field(s, "x", vilnor_int_type, &x, 0);
    vilnor_end_store_object(s);
    vilnor_set_root_object(h, oid);
    vilnor_commit(h);
    vilnor_close(db.release());
    return 0;
}
