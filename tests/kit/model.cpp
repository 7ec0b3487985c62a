/*
 * Plays the engine's handing out of oids, its descriptor chain and its reachability in memory.
 * Every new oid comes from allocate, so the order of calls decides which oid an object gets.
 */
#include "kit/model.h"

#include <cstring>

#include "kit/values.h"

namespace vt {

// The oid released last is reused first; the index grows only when no free one is left.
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

oid_t Model::addClass(const std::string& names) {
    oid_t oid = allocate();
    std::vector<byte> bytes(12 + names.size());
    // The third word links to the former head of the chain, so it must be read before
    // classDescList changes.
    uint32_t words[3] = {dbClassDescriptorMarker, uint32_t(bytes.size()), classDescList};
    memcpy(bytes.data(), words, 12);
    memcpy(bytes.data() + 12, names.data(), names.size());
    objects[oid] = {ModelObject::record, bytes};
    classDescList = oid;
    classes[names] = oid;
    return oid;
}

std::set<oid_t> Model::reachable(bool throughIndices) const {
    std::set<oid_t> seen;
    std::vector<oid_t> todo;
    if (rootObject) todo.push_back(rootObject);
    while (!todo.empty()) {
        oid_t oid = todo.back();
        todo.pop_back();
        // Skipping oids already seen ends the walk on cycles.
        if (!seen.insert(oid).second) continue;
        auto it = objects.find(oid);
        // An oid without an object still stays in the result.
        if (it == objects.end()) continue;
        if (it->second.kind == ModelObject::record) {
            for (oid_t r : referencesOf(it->second.bytes))
                if (r) todo.push_back(r);
        } else if (it->second.kind == ModelObject::index && throughIndices) {
            for (auto& item : indices.at(oid).items) todo.push_back(item.second);
        }
    }
    return seen;
}

bool isDescriptor(const ModelObject& o) {
    // Compares the first word byte by byte, lowest byte first.
    return o.kind == ModelObject::record && o.bytes[0] == dbClassDescriptorMarker && o.bytes[1] == 0 &&
           o.bytes[2] == 0 && o.bytes[3] == 0;
}
bool isAppRecord(const ModelObject& o) { return o.kind == ModelObject::record && !isDescriptor(o); }

}  // namespace vt
