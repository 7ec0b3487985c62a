/*
 * Decides for each file call whether it fails, and records it. FaultyFile asks FaultControl::next
 * before it touches the inner file, so a failed call never gets there.
 */
#include "kit/faults.h"

#include <cstring>

namespace vt {

void FaultControl::failNth(FileOp op, uint64_t k, bool andAfter, std::optional<offs_t> at) {
    armed = true;
    failOp = op;
    failAt = k;
    sticky = andAfter;
    failPos = at;
    // Counting starts afresh, so k is relative to this call and not to the totals.
    matched = 0;
}

std::vector<offs_t> FaultControl::passed(FileOp op) const {
    std::vector<offs_t> out;
    for (const TraceEntry& t : trace)
        if (t.op == op && !t.failed) out.push_back(t.pos);
    return out;
}

bool FaultControl::next(FileOp op, offs_t pos, const void* data) {
    (op == FileOp::read ? reads : op == FileOp::write ? writes : flushes)++;
    bool fail = false;
    if (armed && op == failOp && (!failPos || *failPos == pos)) {
        matched++;
        // With k = 2, the first matching call passes and the second fails; the third fails only
        // when sticky is set.
        fail = matched == failAt || (sticky && matched > failAt);
    }
    if (fail) failures++;
    if (tracing) {
        uint32_t word = 0;
        // Needs at least four readable bytes, which is why write passes null for shorter data; the
        // word is then traced as 0.
        if (data) memcpy(&word, data, 4);
        trace.push_back({op, pos, fail, word});
    }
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
