/*
 * Puts fault injection and power loss between a database and its image, and holds the helpers that
 * open databases and build records. FaultyFile asks its FaultControl before a read, write or flush
 * and forwards the call only when it is let through. CrashDisk keeps two images, durable and
 * current, and the list of pending writes that separates them; a flush replays that list into
 * durable. Errors of databases opened here go to one static list, which has to be cleared before
 * an operation whose errors are to be told apart.
 */
#include "testkit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "objects/record.h"

namespace vt {

// ---- FaultyFile ----------------------------------------------------------------------

bool FaultControl::next(FileOp op, offs_t pos, const void* data) {
    uint64_t& n = op == FileOp::read ? reads : op == FileOp::write ? writes : flushes;
    n++;
    // n already includes this call: failAt 3 fails the third, and with sticky the fourth and later
    // ones too. Calls are counted while disarmed as well, so k counts from the creation of the
    // control, not from failNth.
    bool fail = armed && op == failOp && (n == failAt || (sticky && n > failAt));
    if (fail) failures++;
    uint32_t word = 0;
    if (data) memcpy(&word, data, 4);
    if (tracing) trace.push_back({op, pos, fail, word});
    return fail;
}

int FaultyFile::write(offs_t pos, const void* buf, size_t size) {
    // next() copies four bytes of the data, so a shorter write passes null and is traced with word
    // 0.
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
    // The call that meets the crash point is not counted, so crashAt 0 lets no write through.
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
    // The count starts at 1, so the default lostFlush of 0 never matches.
    if (++flushCount == lostFlush) {
        current = durable;
        pending.clear();
        return 5;
    }
    for (const PendingWrite& w : pending) durable.write(w.pos, w.data.data(), w.data.size());
    pending.clear();
    return 0;
}

dbMemoryImage CrashDisk::survivor(const std::vector<size_t>& order, const TornWrite* torn) const {
    dbMemoryImage image = durable;
    for (size_t index : order) {
        const PendingWrite& w = pending[index];
        size_t n = w.data.size();
        if (torn && torn->index == index) n = std::min(n, torn->sectors * sectorSize);
        image.write(w.pos, w.data.data(), n);
    }
    // A torn write missing from order lands last, over the others. With 3 sectors, 1536 bytes of a
    // 4096-byte write arrive.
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
        // Recorded by hand so that the null result leaves a reason in the list.
        recordError(dbFileError, f.condition);
        return nullptr;
    }
    return db;
}

std::vector<byte> buildRecord(oid_t classOid, const std::vector<FieldValue>& values) {
    dbStoreHandle h;
    // Room for the class oid and the size, which are filled in once the values are appended and
    // the size is known.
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
