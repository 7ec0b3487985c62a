#include "kit/values.h"

#include <cstring>

#include "objects/record.h"

namespace vt {

std::vector<byte> buildRecord(oid_t classOid, const std::vector<FieldValue>& values) {
    dbStoreHandle h;
    h.record.append(8);
    for (const FieldValue& v : values) {
        if (v.isString) h.appendValue(dbStringType, v.text.data(), int(v.text.size()));
        else h.appendValue(v.isRef ? dbObjectType : dbIntType, &v.number, 0);
    }
    std::vector<byte> record(h.record.begin(), h.record.begin() + h.record.size());
    uint32_t words[2] = {classOid, uint32_t(record.size())};
    memcpy(record.data(), words, 8);
    return record;
}

std::string nameList(const std::string& className, const std::vector<std::string>& fields) {
    std::string s = className;
    s.push_back('\0');
    for (const std::string& f : fields) {
        s += f;
        s.push_back('\0');
    }
    return s;
}

}  // namespace vt
