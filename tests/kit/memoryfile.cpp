/*
 * Keeps the image as a map from page number to whole pages and splits each transfer at page
 * boundaries, so that one step touches one page. Writing creates missing pages, reading fills in
 * zeros for them, and the length is kept apart from the pages because it may end inside one. The
 * file methods turn the image's answers into error codes.
 */
#include "kit/memoryfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

dbMemoryImage::dbMemoryImage(const void* bytes, size_t size) { write(0, bytes, size); }

bool dbMemoryImage::write(uint64_t pos, const void* buf, size_t n) {
    const byte* src = static_cast<const byte*>(buf);
    while (n > 0) {
        uint64_t page = pos / dbPageSize;
        size_t off = size_t(pos % dbPageSize);
        size_t chunk = std::min(n, dbPageSize - off);
        auto it = pages.find(page);
        if (it == pages.end()) {
            // Checked only when a page must be added; chunks stored before this one stay, and the
            // length already covers them.
            if (pages.size() >= capacity) return false;
            it = pages.emplace(page, std::vector<byte>(dbPageSize, 0)).first;
        }
        memcpy(it->second.data() + off, src, chunk);
        src += chunk;
        pos += chunk;
        n -= chunk;
        length = std::max(length, pos);
    }
    return true;
}

size_t dbMemoryImage::read(uint64_t pos, void* buf, size_t n) const {
    byte* dst = static_cast<byte*>(buf);
    // A position past the end would make the difference wrap, hence the test first. Reading 10
    // bytes from 4 below the end gives 4.
    size_t inside = pos >= length ? 0 : size_t(std::min<uint64_t>(n, length - pos));
    while (n > 0) {
        uint64_t page = pos / dbPageSize;
        size_t off = size_t(pos % dbPageSize);
        size_t chunk = std::min(n, dbPageSize - off);
        auto it = pages.find(page);
        if (it == pages.end()) memset(dst, 0, chunk);
        else memcpy(dst, it->second.data() + off, chunk);
        dst += chunk;
        pos += chunk;
        n -= chunk;
    }
    // Bytes at or past the end read as zeros even if a page holds more.
    size_t copied = size_t(dst - static_cast<byte*>(buf));
    if (inside < copied) memset(static_cast<byte*>(buf) + inside, 0, copied - inside);
    return inside;
}

void dbMemoryImage::truncate(uint64_t newSize) {
    // Rounds up: a size one byte into page 1 erases from page 2 on.
    for (auto it = pages.lower_bound((newSize + dbPageSize - 1) / dbPageSize); it != pages.end();) {
        it = pages.erase(it);
    }
    // Clears the rest of the page that is cut, or old bytes would show again once the file grows.
    if (newSize % dbPageSize) {
        auto it = pages.find(newSize / dbPageSize);
        if (it != pages.end()) {
            std::fill(it->second.begin() + ptrdiff_t(newSize % dbPageSize), it->second.end(), 0);
        }
    }
    length = newSize;
}

std::vector<byte> dbMemoryImage::bytes() const {
    std::vector<byte> out(size_t(length), 0);
    read(0, out.data(), out.size());
    return out;
}

int dbMemoryFile::write(offs_t pos, const void* buf, size_t size) {
    if (uint64_t(pos) + size > dbMaxSpace) return EFBIG;
    return data->write(pos, buf, size) ? 0 : ENOSPC;
}

int dbMemoryFile::read(offs_t pos, void* buf, size_t size) { return data->read(pos, buf, size) == size ? 0 : -1; }

int dbMemoryFile::setSize(offs_t size) {
    data->truncate(size);
    return 0;
}
