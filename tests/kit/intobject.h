// The smallest object the tests store through the C interface: class "T"
// with one int field "v".
#pragma once

#include "vilnor.h"

namespace vt {

inline void storeT(vilnor_db_t db, vilnor_oid_t oid, int v) {
    vilnor_store_t s = vilnor_begin_store_object(db, oid, "T");
    vilnor_store_object_field(s, "v", vilnor_int_type, &v, 0);
    vilnor_end_store_object(s);
}

// The int field of a "T", or -1 when it cannot be loaded.
inline int loadT(vilnor_db_t db, vilnor_oid_t oid) {
    vilnor_load_t l = vilnor_begin_load_object(db, oid);
    if (!l) return -1;
    int v = -1;
    while (vilnor_next_field(l)) {
        int type, length;
        void* value;
        vilnor_get_value(l, &type, &value, &length);
        if (type == vilnor_int_type) v = length;
    }
    return v;
}

}  // namespace vt
