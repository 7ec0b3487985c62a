#include "kit/model.h"

namespace vt {

oid_t Model::allocate() {
    oid_t oid;
    if (!freeStack.empty()) {
        oid = freeStack.back();
        freeStack.pop_back();
    } else {
        oid = indexUsed++;
    }
    objects[oid] = ModelObject{};
    return oid;
}

void Model::release(oid_t oid) {
    objects.erase(oid);
    freeStack.push_back(oid);
}

bool isDescriptor(const ModelObject& o) {
    return o.kind == ModelObject::record && o.bytes[0] == dbClassDescriptorMarker && o.bytes[1] == 0 &&
           o.bytes[2] == 0 && o.bytes[3] == 0;
}
bool isAppRecord(const ModelObject& o) { return o.kind == ModelObject::record && !isDescriptor(o); }

std::vector<oid_t> expectedRange(const ModelIndex& mi, const int32_t* lo, bool loIn, const int32_t* hi, bool hiIn) {
    std::vector<oid_t> out;
    for (auto& [k, o] : mi.items) {
        if (lo && (k < *lo || (!loIn && k == *lo))) continue;
        if (hi && (k > *hi || (!hiIn && k == *hi))) continue;
        out.push_back(o);
    }
    return out;
}

}  // namespace vt
