/*
 * A program built against an installed Vilnor, the way a user builds one:
 * it stores an object, indexes it, walks the index with its keys, commits,
 * reopens and reads the object back.
 *
 *   consumer FILE
 */
#include <stdio.h>
#include <string.h>

#include <vilnor.h>

/* Exit status 2 means a wrong argument count, 1 a failed open or index lookup, and 0 that the end
   was reached; what was read back shows only in the printed lines. */
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    vilnor_db_t db = vilnor_open(argv[1], 0, NULL);
    if (!db) return 1;
    vilnor_oid_t book = vilnor_allocate_object(db);
    int year = 1843;
    vilnor_store_t s = vilnor_begin_store_object(db, book, "Book");
    /* The string goes in with its length, 5 for Notes without the terminator; the int goes in by
       address with length 0. */
    vilnor_store_object_field(s, "title", vilnor_string_type, "Notes", 5);
    vilnor_store_object_field(s, "year", vilnor_int_type, &year, 0);
    vilnor_end_store_object(s);
    /* After the reopen the object is found through the root, not through the book variable. */
    vilnor_set_root_object(db, book);

    vilnor_oid_t by_title = vilnor_create_index(db, vilnor_string_type, 1);
    vilnor_insert_in_index(db, by_title, "Notes", vilnor_string_type, 5, book, 0);
    int key_type = -1, unique = -1;
    if (!vilnor_get_index_info(db, by_title, &key_type, &unique)) return 1;
    printf("index: key type %d, unique %d\n", key_type, unique);
    vilnor_iterator_t it = vilnor_create_index_iterator(db, by_title, key_type, NULL, 0, 0, NULL, 0, 0, 1);
    /* Object id 0 ends the walk, and the key is fetched after each step because it belongs to the
       entry just returned. */
    for (vilnor_oid_t o; (o = vilnor_index_iterator_next(it)) != 0;) {
        int type, length;
        void* key;
        vilnor_index_iterator_key(it, &type, &key, &length);
        printf("key %.*s -> %s\n", length, (const char*)key, o == book ? "book" : "?");
    }
    vilnor_free_index_iterator(it);
    vilnor_commit(db);
    vilnor_close(db);

    db = vilnor_open(argv[1], 0, NULL);
    if (!db) return 1;
    vilnor_load_t l = vilnor_begin_load_object(db, vilnor_get_root_object(db));
    printf("root: %s\n", vilnor_get_class_name(l));
    for (const char* field; (field = vilnor_next_field(l)) != NULL;) {
        int type, length;
        void* value;
        vilnor_get_value(l, &type, &value, &length);
        /* The length bounds the print, so the value needs no terminator; fields of other types
           print nothing. */
        if (type == vilnor_string_type) printf("  %s = %.*s\n", field, length, (const char*)value);
        if (type == vilnor_int_type) printf("  %s = %d\n", field, *(int*)value);
    }
    vilnor_close(db);
    return 0;
}
