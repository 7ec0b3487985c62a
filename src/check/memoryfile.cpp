/*
 * Keeps a file image in a byte vector: a write past the end grows it, with zeros in any gap, up to
 * dbMaxSpace, and a read crossing the end copies what exists and returns -1.
 */
#include "check/memoryfile.h"

#include <cerrno>
#include <algorithm>
#include <cstring>

int dbMemoryFile::write(offs_t pos, const void* buf, size_t size) {
    uint64_t end = uint64_t(pos) + size;
    if (end > dbMaxSpace) return EFBIG;
    if (end > data.size()) data.resize(size_t(end));
    memcpy(data.data() + pos, buf, size);
    return 0;
}

int dbMemoryFile::read(offs_t pos, void* buf, size_t size) {
    if (pos >= data.size()) return -1;
    size_t n = std::min<size_t>(size, data.size() - pos);
    memcpy(buf, data.data() + pos, n);
    return n == size ? 0 : -1;
}

int dbMemoryFile::setSize(offs_t size) {
    data.resize(size);
    return 0;
}
