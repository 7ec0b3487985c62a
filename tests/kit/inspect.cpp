#include "kit/inspect.h"

#include <algorithm>
#include <cstring>

#include "objects/record.h"
#include "vilnor.h"

namespace vt {

std::vector<oid_t> searchIndex(dbDatabase& db, oid_t index, const int32_t* lo, bool loIn, const int32_t* hi, bool hiIn) {
    vilnor_oid_t* sel = nullptr;
    int n = vilnor_index_search(&db, index, vilnor_int_type, lo, 4, loIn, hi, 4, hiIn, &sel);
    std::vector<oid_t> out(sel, sel + std::max(n, 0));
    if (sel) vilnor_free_selection(&db, sel);
    return out;
}

std::vector<oid_t> referencesOf(const std::vector<byte>& record) {
    std::vector<oid_t> out;
    const byte* end = record.data() + record.size();
    for (const byte* p = record.data() + 8; p && p < end;) {
        dbValue v;
        p = dbDecodeValue(p, end, v);
        if (p && v.type == dbObjectType) {
            oid_t r;
            memcpy(&r, v.payload, 4);
            out.push_back(r);
        }
    }
    return out;
}

}  // namespace vt
