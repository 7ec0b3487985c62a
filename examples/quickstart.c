/*
 * quickstart: store a small library of related objects, commit, reopen the
 * database and print everything reachable from the root object.
 *
 *   quickstart FILE
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vilnor.h"

/* Both opens in main pass this callback. It prints and returns, so control goes back to the
   library, and main learns of a failed open from the null handle. */
static void on_error(int error_class, const char* message) {
    fprintf(stderr, "vilnor error %d: %s\n", error_class, message);
}

/* The length comes from strlen, so the terminating zero is not counted: "Ada Lovelace" is passed
   with length 12. */
static void store_string(vilnor_store_t s, const char* field, const char* text) {
    vilnor_store_object_field(s, field, vilnor_string_type, text, (int)strlen(text));
}

/* The fields have to be given between the begin and the end call. A scalar is passed by address,
   here that of the parameter, with length 0 because its type fixes its size. */
static void store_person(vilnor_db_t db, vilnor_oid_t oid, const char* name, int born) {
    vilnor_store_t s = vilnor_begin_store_object(db, oid, "Person");
    store_string(s, "name", name);
    vilnor_store_object_field(s, "born", vilnor_int_type, &born, 0);
    vilnor_end_store_object(s);
}

static void store_book(vilnor_db_t db, vilnor_oid_t oid, const char* title, int year, vilnor_oid_t author,
                       const char* tag1, const char* tag2) {
    vilnor_store_t s = vilnor_begin_store_object(db, oid, "Book");
    store_string(s, "title", title);
    vilnor_store_object_field(s, "year", vilnor_int_type, &year, 0);
    /* Stores a reference, the oid itself, and not the author's fields. print_value shows it later
       as an arrow and a number. */
    vilnor_store_object_field(s, "author", vilnor_object_type, &author, 0);
    /* An array has no data of its own, so the pointer is NULL and the length is the element count.
       That count must match the element calls after it, as the end of the store refuses an array
       that lacks elements. */
    vilnor_store_object_field(s, "tags", vilnor_array_type, NULL, 2); /* two elements follow */
    vilnor_store_array_element(s, vilnor_string_type, tag1, (int)strlen(tag1));
    vilnor_store_array_element(s, vilnor_string_type, tag2, (int)strlen(tag2));
    vilnor_end_store_object(s);
}

/* Prints the current value of a load handle, reading the elements of
 * arrays and maps as it goes. */
static void print_value(vilnor_load_t l, int depth) {
    int type, length, i;
    void* value;
    /* What length means depends on the type: bytes for a string, elements for an array, key/value
       entries for a map. The scalar cases do not use it. */
    vilnor_get_value(l, &type, &value, &length);
    switch (type) {
        case vilnor_object_type:
            printf("-> #%u", *(vilnor_oid_t*)value);
            break;
        case vilnor_bool_type:
            printf("%s", *(char*)value ? "true" : "false");
            break;
        case vilnor_int_type:
            printf("%d", *(int*)value);
            break;
        case vilnor_long_type:
            /* int64_t may be long or long long depending on the platform, so the cast makes the
               argument match %lld. */
            printf("%lld", (long long)*(int64_t*)value);
            break;
        case vilnor_real_type:
            printf("%g", *(double*)value);
            break;
        case vilnor_string_type:
            /* The precision limits the output to length bytes, so the value need not end in a zero
               byte. */
            printf("\"%.*s\"", length, (const char*)value);
            break;
        case vilnor_array_type:
        case vilnor_map_type:
            printf(type == vilnor_array_type ? "[" : "{");
            for (i = 0; i < length; i++) {
                if (i > 0) printf(", ");
                /* Moves the shared handle to the next element, which the recursive call then
                   reads. For "shelves" the outer length is 2: the first step prints an inner array
                   of two references, the second an empty one, giving [[-> #.., -> #..], []] with
                   the books' oids. */
                vilnor_next_element(l);
                print_value(l, depth + 1);
                if (type == vilnor_map_type) { /* a map entry is a key and a value */
                    printf(": ");
                    vilnor_next_element(l);
                    print_value(l, depth + 1);
                }
            }
            printf(type == vilnor_array_type ? "]" : "}");
            break;
    }
}

static void print_object(vilnor_db_t db, vilnor_oid_t oid) {
    const char* field;
    vilnor_load_t l = vilnor_begin_load_object(db, oid);
    /* Without a handle nothing is printed for this oid, and main goes on with the next one. */
    if (!l) return;
    printf("#%u %s\n", oid, vilnor_get_class_name(l));
    /* Walk to the end: the call that returns NULL releases the handle. */
    while ((field = vilnor_next_field(l)) != NULL) {
        printf("    %s = ", field);
        print_value(l, 1);
        printf("\n");
    }
}

int main(int argc, char** argv) {
    vilnor_db_t db;
    vilnor_oid_t library, ada, grace, book1, book2;
    vilnor_store_t s;
    int count;
    /* A char, matching how print_value reads a bool value back. */
    char flag = 1;

    if (argc != 2) {
        fprintf(stderr, "usage: quickstart FILE\n");
        return 2;
    }
    db = vilnor_open(argv[1], 0, on_error);
    if (!db) return 1;

    /* Allocate the oids first, so objects can refer to each other. */
    library = vilnor_allocate_object(db);
    ada = vilnor_allocate_object(db);
    grace = vilnor_allocate_object(db);
    book1 = vilnor_allocate_object(db);
    book2 = vilnor_allocate_object(db);

    store_person(db, ada, "Ada Lovelace", 1815);
    store_person(db, grace, "Grace Hopper", 1906);
    store_book(db, book1, "Notes on the Engine", 1843, ada, "math", "history");
    store_book(db, book2, "Compilers at Work", 1952, grace, "computing", "history");

    s = vilnor_begin_store_object(db, library, "Library");
    store_string(s, "name", "City library");
    vilnor_store_object_field(s, "open", vilnor_bool_type, &flag, 0);
    vilnor_store_object_field(s, "shelves", vilnor_array_type, NULL, 2); /* an array of arrays */
    /* Elements are given depth first: the inner array, its two books, then the second inner array.
       The 2 of "shelves" counts the inner arrays and not the books. */
    vilnor_store_array_element(s, vilnor_array_type, NULL, 2);
    vilnor_store_array_element(s, vilnor_object_type, &book1, 0);
    vilnor_store_array_element(s, vilnor_object_type, &book2, 0);
    vilnor_store_array_element(s, vilnor_array_type, NULL, 0);       /* an empty shelf */
    vilnor_store_object_field(s, "loans", vilnor_map_type, NULL, 2); /* two key/value entries */
    count = 3;
    /* String lengths are written by hand here and must match the literals: 7 for "history", 9 for
       "computing". The int value again takes 0. */
    vilnor_store_map_entry(s, vilnor_string_type, "history", 7, vilnor_int_type, &count, 0);
    count = 1;
    vilnor_store_map_entry(s, vilnor_string_type, "computing", 9, vilnor_int_type, &count, 0);
    vilnor_end_store_object(s);

    /* The root is the way back into the data after a reopen: from the library the books can be
       reached, and from the books their authors. */
    vilnor_set_root_object(db, library);
    vilnor_commit(db);
    vilnor_close(db);

    db = vilnor_open(argv[1], 0, on_error);
    if (!db) return 1;
    library = vilnor_get_root_object(db);
    printf("root object #%u\n", library);
    /* print_object does not follow references, so each object is printed by its own call. The oids
       held from the first session still name the same objects after the reopen. */
    print_object(db, library);
    print_object(db, book1);
    print_object(db, book2);
    print_object(db, ada);
    print_object(db, grace);
    vilnor_close(db);
    return 0;
}
