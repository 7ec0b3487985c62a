#include "testkit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "objects/record.h"

namespace vt {

// ---- MemoryImage ------------------------------------------------------------------

bool MemoryImage::write(uint64_t pos, const void* buf, size_t n) {
    const byte* src = static_cast<const byte*>(buf);
    while (n > 0) {
        uint64_t page = pos / dbPageSize;
        size_t off = size_t(pos % dbPageSize);
        size_t chunk = std::min(n, dbPageSize - off);
        auto it = pages.find(page);
        if (it == pages.end()) {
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

size_t MemoryImage::read(uint64_t pos, void* buf, size_t n) const {
    byte* dst = static_cast<byte*>(buf);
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
    if (inside < size_t(dst - static_cast<byte*>(buf))) {
        memset(static_cast<byte*>(buf) + inside, 0, size_t(dst - static_cast<byte*>(buf)) - inside);
    }
    return inside;
}

void MemoryImage::truncate(uint64_t newSize) {
    for (auto it = pages.lower_bound((newSize + dbPageSize - 1) / dbPageSize); it != pages.end();) {
        it = pages.erase(it);
    }
    if (newSize % dbPageSize) {
        auto it = pages.find(newSize / dbPageSize);
        if (it != pages.end()) {
            std::fill(it->second.begin() + ptrdiff_t(newSize % dbPageSize), it->second.end(), 0);
        }
    }
    length = newSize;
}

// ---- MemoryFile --------------------------------------------------------------------

int MemoryFile::write(offs_t pos, const void* buf, size_t size) {
    if (uint64_t(pos) + size > dbMaxSpace) return EFBIG;
    return image->write(pos, buf, size) ? 0 : ENOSPC;
}

int MemoryFile::read(offs_t pos, void* buf, size_t size) {
    return image->read(pos, buf, size) == size ? 0 : -1;
}

int MemoryFile::setSize(offs_t size) {
    image->truncate(size);
    return 0;
}

// ---- FaultyFile ----------------------------------------------------------------------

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

// ---- CrashDisk -------------------------------------------------------------------------

void CrashDisk::powerOff() { down = true; }

bool CrashDisk::step() {
    if (down) return false;
    if (ops == crashAt) {
        down = true;
        return false;
    }
    ops++;
    return true;
}

int CrashDisk::write(uint64_t pos, const void* buf, size_t size) {
    if (!step()) return 5;
    const byte* p = static_cast<const byte*>(buf);
    pending.push_back({pos, std::vector<byte>(p, p + size)});
    current.write(pos, buf, size);
    return 0;
}

int CrashDisk::read(uint64_t pos, void* buf, size_t size) {
    if (down) return 5;
    return current.read(pos, buf, size) == size ? 0 : -1;
}

int CrashDisk::flush() {
    if (!step()) return 5;
    if (++flushCount == lostFlush) {
        current = durable;
        pending.clear();
        return 5;
    }
    for (const PendingWrite& w : pending) durable.write(w.pos, w.data.data(), w.data.size());
    pending.clear();
    return 0;
}

MemoryImage CrashDisk::survivor(const std::vector<size_t>& order, const TornWrite* torn) const {
    MemoryImage image = durable;
    for (size_t index : order) {
        const PendingWrite& w = pending[index];
        size_t n = w.data.size();
        if (torn && torn->index == index) n = std::min(n, torn->sectors * sectorSize);
        image.write(w.pos, w.data.data(), n);
    }
    if (torn && std::find(order.begin(), order.end(), torn->index) == order.end()) {
        const PendingWrite& w = pending[torn->index];
        image.write(w.pos, w.data.data(), std::min(w.data.size(), torn->sectors * sectorSize));
    }
    return image;
}

// ---- errors and helpers ------------------------------------------------------------------

std::vector<ReportedError>& reportedErrors() {
    static std::vector<ReportedError> errors;
    return errors;
}

void recordError(int errorClass, const char* message) { reportedErrors().push_back({errorClass, message}); }

bool wasReported(int errorClass) {
    for (const ReportedError& e : reportedErrors())
        if (e.errorClass == errorClass) return true;
    return false;
}

std::unique_ptr<dbDatabase> openDb(std::unique_ptr<dbFile> file, const DbOptions& options) {
    auto db = std::make_unique<dbDatabase>(1, recordError, options.poolPages, options.extensionQuantum,
                                           options.initIndexSize);
    try {
        if (!db->open(std::move(file))) return nullptr;
    } catch (const dbException&) {
        return nullptr;
    } catch (const dbCheckFailure& f) {
        recordError(dbFileError, f.condition);
        return nullptr;
    }
    return db;
}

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
