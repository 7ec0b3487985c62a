#include "model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "objects/record.h"
#include "os/osfile.h"
#include "os/segmentconfig.h"
#include "os/segmentfile.h"
#include "progress.h"

namespace {

const char* lastReported = nullptr;
bool opening = false;
unsigned lockWaitMs = 0;

// A report of a failed open waits for the open to end: the engine's detail
// (the file and the reason) then says more than its message.
void reportToStderr(int errorClass, const char* message) {
    lastReported = message;
    if (opening && errorClass == dbOpenError) return;
    Progress::clearLine();
    fprintf(stderr, "vilnor: error %d: %s\n", errorClass, message);
}

std::unique_ptr<dbDatabase> openWith(const char* path, int access, int attributes) {
    auto db = std::make_unique<dbDatabase>(access, reportToStderr, dbDatabase::defaultPoolBytes / dbPageSize);
    db->setLockWait(lockWaitMs);
    try {
        struct Opening {
            Opening() { opening = true; }
            ~Opening() { opening = false; }
        };
        bool opened;
        {
            Opening during;
            opened = db->open(path, attributes);
        }
        if (!opened) {
            const char *message = nullptr, *detail = nullptr;
            if (db->lastReport().read(&message, &detail) == dbOpenError) {
                if (detail) {
                    fprintf(stderr, "vilnor: cannot open %s%s%s\n", path[0] == '@' ? path : "",
                            path[0] == '@' ? ": " : "", detail);
                } else {
                    fprintf(stderr, "vilnor: error %d: %s\n", dbOpenError, message);
                }
            }
            return nullptr;
        }
    } catch (const dbException&) {
        return nullptr;  // already reported
    } catch (const dbCheckFailure& f) {
        lastReported = f.condition;
        fprintf(stderr, "vilnor: damaged database: %s\n", f.condition);
        return nullptr;
    }
    return db;
}

// Decodes one value and its elements; an explicit stack keeps deep nesting
// off the machine stack. The element counts are checked against the bytes
// left, so the stack never outgrows the record.
const byte* decodeTree(const byte* p, const byte* end, Value& out, std::string& problem) {
    struct Frame {
        Value* v;
        uint64_t remaining;
    };
    std::vector<Frame> stack;
    Value* target = &out;
    for (;;) {
        if (p >= end) {
            problem = "value runs past the end of the record";
            return nullptr;
        }
        dbValue dv;
        const byte* next = dbDecodeValue(p, end, dv);
        if (!next) {
            problem = "value runs past the end of the record";
            return nullptr;
        }
        target->type = dv.type;
        switch (dv.type) {
            case dbObjectType:
            case dbIntType: {
                int32_t i;
                memcpy(&i, dv.payload, 4);
                target->integer = dv.type == dbObjectType ? int64_t(uint32_t(i)) : i;
                break;
            }
            case dbBoolType:
                target->integer = dv.payload[0];
                break;
            case dbLongType:
                memcpy(&target->integer, dv.payload, 8);
                break;
            case dbRealType:
                memcpy(&target->real, dv.payload, 8);
                break;
            case dbStringType:
                target->bytes.assign(reinterpret_cast<const char*>(dv.payload), dv.length);
                break;
            default:
                break;
        }
        p = next;
        if (dv.type == dbArrayType || dv.type == dbMapType) {
            uint64_t n = uint64_t(dv.length) * (dv.type == dbMapType ? 2 : 1);
            if (n > uint64_t(end - p)) {  // every value takes at least one byte
                problem = "element count runs past the end of the record";
                return nullptr;
            }
            if (n > 0) {
                target->children.reserve(size_t(n));
                stack.push_back({target, n});
            }
        }
        // Find the next value to fill.
        while (!stack.empty() && stack.back().remaining == 0) stack.pop_back();
        if (stack.empty()) return p;
        stack.back().remaining--;
        stack.back().v->children.emplace_back();
        target = &stack.back().v->children.back();
    }
}

}  // namespace

Value::~Value() {
    if (children.empty()) return;
    // The children of every value taken apart join one list, so each one
    // is destroyed with no children left: no recursion.
    std::vector<Value> doomed = std::move(children);
    while (!doomed.empty()) {
        Value last = std::move(doomed.back());
        doomed.pop_back();
        for (Value& c : last.children) doomed.push_back(std::move(c));
        last.children.clear();
    }
}

std::unique_ptr<dbDatabase> openForReading(const char* path) {
    int attributes = dbFile::readOnly | dbDatabase::inspectCommitted;
    // Beside a writer that holds the file and shares (its table of readers
    // is there), as one of its readers; otherwise as before, with the lock
    // that keeps writers out, and the working copy checked too.
    if (path[0] != '@' && ::access(dbReaderTable::pathFor(path).c_str(), F_OK) == 0 &&
        dbReaderTable::writerHolds(path) == EBUSY) {
        attributes |= dbDatabase::shareWithReaders;
    }
    auto db = openWith(path, 0, attributes);
    // The whole command is one call of the reader: the writer keeps the
    // commit it reads until the command ends, waiting for it if need be.
    if (db && db->readsBesideWriter()) db->enterReaderCall();
    return db;
}

std::unique_ptr<dbDatabase> openForWriting(const char* path) { return openWith(path, 1, 0); }

void setLockWait(unsigned milliseconds) { lockWaitMs = milliseconds; }

const char* lastReportedError() { return lastReported; }

std::vector<DatabaseFile> databaseFiles(const char* path) {
    if (path[0] != '@') return {{path, 0}};
    dbSegmentConfiguration config;
    FILE* in = std::fopen(path + 1, "re");
    if (!in) return {};
    const char* message = dbParseSegmentConfiguration(in, config);
    std::fclose(in);
    if (message) return {};
    std::vector<DatabaseFile> files;
    for (const dbSegmentDescriptor& s : config.segments) files.push_back({s.name, s.offset});
    return files;
}

bool holdsData(const char* path) {
    for (const DatabaseFile& f : databaseFiles(path)) {
        struct stat st;
        if (::stat(f.name.c_str(), &st) == 0 && uint64_t(st.st_size) > f.offset) return true;
    }
    return false;
}

namespace {

// Why stat found nothing at path, in the words the engine uses for a failed
// open: a missing file and a missing folder are different mistakes.
std::string whyMissing(const std::string& path, int error) {
    if (error == ENOENT) {
        size_t slash = path.find_last_of('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        struct stat st;
        return ::stat(folder.c_str(), &st) == 0 ? "no such file" : "no such folder";
    }
    if (error == ENOTDIR) return "a part of the path is not a folder";
    if (error == EACCES) return "permission denied";
    return strerror(error);
}

}  // namespace

std::string missingDatabase(const char* path) {
    struct stat st;
    if (path[0] != '@') return ::stat(path, &st) == 0 ? "" : whyMissing(path, errno);
    if (::stat(path + 1, &st) != 0)
        return std::string("configuration ") + (path + 1) + ": " + whyMissing(path + 1, errno);
    // A configuration that does not parse is the open's to report.
    std::vector<DatabaseFile> files = databaseFiles(path);
    if (files.empty() || ::stat(files[0].name.c_str(), &st) == 0) return "";
    return "segment " + files[0].name + ": " + whyMissing(files[0].name, errno);
}

std::unique_ptr<dbFile> openImage(const char* path) {
    if (path[0] == '@') {
        // The open itself has reported why the configuration failed.
        const char* failure;
        std::string detail;
        std::unique_ptr<dbFile> file =
            dbOpenSegmentConfiguration(path + 1, dbFile::readOnly, dbLockWait(), failure, detail);
        return failure ? nullptr : std::move(file);
    }
    auto f = std::make_unique<dbOsFile>();
    if (f->open(path, dbFile::readOnly) != 0) return nullptr;
    return f;
}

EntryKind entryKind(dbDatabase& db, oid_t oid, offs_t& entry) {
    if (oid < dbFirstUserId || oid >= db.workingIndexUsed()) return EntryKind::unused;
    entry = db.getPos(oid);
    if (entry & dbFreeHandleFlag) return EntryKind::free;
    if (entry & dbPageObjectFlag) return EntryKind::page;
    if (entry == 0) return EntryKind::empty;
    return EntryKind::record;
}

bool loadObject(dbDatabase& db, oid_t oid, Object& out) {
    offs_t entry;
    if (entryKind(db, oid, entry) != EntryKind::record) return false;
    out = Object{};
    out.oid = oid;
    dbReadView view;
    const byte* rec;
    try {
        rec = db.getObject(view, oid);
    } catch (const dbException&) {
        // A size that does not fit the space: already reported, and the
        // caller lists the object as damaged rather than stopping.
        out.problem = "record is damaged: its size does not fit the used space";
        return true;
    }
    dbObjectHeader hdr;
    memcpy(&hdr, rec, sizeof hdr);
    out.kind = hdr.classOid;
    out.size = hdr.size;
    if (hdr.classOid == dbClassDescriptorMarker || hdr.classOid == dbIndexRecordMarker) return true;
    dbClassDescriptor* desc = db.findClassByOid(hdr.classOid);
    if (!desc) {
        out.problem = "record names no known class descriptor";
        return true;
    }
    out.className = desc->className;
    const byte* p = rec + 8;
    const byte* end = rec + hdr.size;
    uint32_t k = 0;
    while (p < end) {
        Field f;
        f.name = k < desc->nFields ? desc->fieldNames[k] : "";
        p = decodeTree(p, end, f.value, out.problem);
        if (!p) return true;
        out.fields.push_back(std::move(f));
        k++;
    }
    if (k != desc->nFields) out.problem = "record holds a different number of values than its class has fields";
    return true;
}

bool loadIndexInfo(dbDatabase& db, oid_t oid, IndexInfo& out) {
    offs_t entry;
    if (entryKind(db, oid, entry) != EntryKind::record) return false;
    dbReadView view;
    const byte* rec;
    try {
        rec = db.getObject(view, oid);
    } catch (const dbException&) {
        return false;  // reported; the record is no index anyone can read
    }
    uint32_t w[7];
    memcpy(w, rec, sizeof w);
    if (w[0] != dbIndexRecordMarker || w[1] != 28) return false;
    out.oid = oid;
    out.root = w[2];
    out.height = w[3];
    out.keyType = int(w[4]);
    out.unique = w[6] != 0;
    return true;
}

void collectRefs(const Value& v, std::vector<oid_t>& out) {
    std::vector<const Value*> stack{&v};
    while (!stack.empty()) {
        const Value* x = stack.back();
        stack.pop_back();
        if (x->type == dbObjectType && x->integer != 0) out.push_back(oid_t(x->integer));
        for (auto it = x->children.rbegin(); it != x->children.rend(); ++it) stack.push_back(&*it);
    }
}

const char* typeName(int type) {
    static const char* names[] = {"reference", "bool", "int", "long", "real", "string", "array", "map"};
    return type >= 0 && type < 8 ? names[type] : "unknown";
}
