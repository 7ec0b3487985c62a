#include "kit/faults.h"

#include <cstring>

namespace vt {

bool FaultControl::next(FileOp op, offs_t pos, const void* data) {
    uint64_t& n = op == FileOp::read ? reads : op == FileOp::write ? writes : flushes;
    n++;
    bool fail = armed && op == failOp && (n == failAt || (sticky && n > failAt));
    if (fail) failures++;
    uint32_t word = 0;
    if (data) memcpy(&word, data, 4);
    if (tracing) trace.push_back({op, pos, fail, word});
    return fail;
}

int FaultyFile::write(offs_t pos, const void* buf, size_t size) {
    if (control->next(FileOp::write, pos, size >= 4 ? buf : nullptr)) return control->errorCode;
    return inner->write(pos, buf, size);
}

int FaultyFile::read(offs_t pos, void* buf, size_t size) {
    if (control->next(FileOp::read, pos)) return control->errorCode;
    return inner->read(pos, buf, size);
}

int FaultyFile::flush() {
    if (control->next(FileOp::flush, 0)) return control->errorCode;
    return inner->flush();
}

}  // namespace vt
