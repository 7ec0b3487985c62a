// OO7 on LMDB: every object serialised under its reference (an integer key
// whose top four bits name the kind, so each kind is one key range), the
// fields in the order this engine's records hold them; the indices are
// dupsort databases from key to reference. Default, synchronous commits;
// every operation in one transaction.
#include <climits>
#include <cstring>
#include <lmdb.h>
#include <unistd.h>

#include "graph.h"
#include "harness.h"

namespace oo7 {
namespace {

// mdb_strerror handles LMDB's own codes as well as system errno values. MDB_NOTFOUND throws here
// like any other failure, so lookups that may miss compare the return code themselves instead of
// calling this.
void ok(int rc, const char* what) {
    if (rc != MDB_SUCCESS) benchThrow(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}

// Values 1 to 7 fit the top four bits of a reference and are stored inside each object key.
// Reordering them would change the meaning of existing files and move the key range that
// eachAtomic scans.
enum Kind : uint32_t { kAtomic = 1, kConnection, kComposite, kDocument, kAssembly, kModule, kManual };
// Composite 4 becomes 3 << 28 | 5, or 0x30000005. Since a kind is never 0, no reference is 0
// either, which leaves 0 free to mean "none" in super and in findDocument. An index has to stay
// below 2^28 - 1, or it would spill into the kind bits.
inline uint32_t refOf(Kind k, uint32_t index) { return (uint32_t(k) << 28) | (index + 1); }
// Integer keys compare as unsigned, so the sign bit is flipped to sort negative values first: -1
// becomes 0x7FFFFFFF, 0 becomes 0x80000000, 1 becomes 0x80000001. The date range scan relies on
// this order.
inline uint32_t orderedKey(int32_t k) { return uint32_t(k) ^ 0x80000000u; }

// Appends fields with no tags or padding: integers as four bytes in the machine's own byte order,
// strings and reference lists behind a 32-bit count. Nothing in the bytes says which field is
// which, so a reader must take them in exactly the order written.
class Out {
public:
    Out& u32(uint32_t v) {
        b.append(reinterpret_cast<const char*>(&v), 4);
        return *this;
    }
    Out& i32(int32_t v) { return u32(uint32_t(v)); }
    Out& str(const std::string& s) {
        u32(uint32_t(s.size()));
        b += s;
        return *this;
    }
    Out& refs(const std::vector<uint32_t>& v) {
        u32(uint32_t(v.size()));
        if (!v.empty()) b.append(reinterpret_cast<const char*>(v.data()), v.size() * 4);
        return *this;
    }
    std::string b;
};

// Reads a record written by Out directly from the memory LMDB handed back, copying each field into
// the caller's variables. It holds pointers into that memory, so it must not outlive the
// transaction, nor a later write in it.
class In {
public:
    explicit In(const MDB_val& v) : p(static_cast<const char*>(v.mv_data)), end(p + v.mv_size) {}
    uint32_t u32() {
        need(4);
        uint32_t v;
        // A string of odd length earlier in the record leaves p unaligned, so the value is copied
        // out rather than read through a cast pointer.
        memcpy(&v, p, 4);
        p += 4;
        return v;
    }
    int32_t i32() { return int32_t(u32()); }
    void str(std::string& s) {
        uint32_t n = u32();
        need(n);
        s.assign(p, n);
        p += n;
    }
    void refs(std::vector<uint32_t>& v) {
        uint32_t n = u32();
        // Widened before the multiplication: in 32 bits a count of 0x40000000 times 4 would wrap
        // to 0 and pass the check.
        need(size_t(n) * 4);
        v.resize(n);
        if (n) memcpy(v.data(), p, size_t(n) * 4);
        p += size_t(n) * 4;
    }
    // Called after the last field, so that a reader whose layout has fallen behind the writer's
    // fails instead of ignoring the leftover bytes.
    void done() const {
        if (p != end) benchThrow("lmdb: record longer than its fields");
    }

private:
    // Compares against the bytes that remain rather than advancing p by n first, so a huge length
    // cannot form a pointer beyond the record.
    void need(size_t n) const {
        if (size_t(end - p) < n) benchThrow("lmdb: record cut short");
    }
    const char* p;
    const char* end;
};

// Holds one environment and at most one open transaction, txn, which all the record and index
// helpers use implicitly. Public operations open it through begin or reading, then either work on
// the databases directly or hand the engine to ObjectGraph, which calls back into the load, store
// and unindex methods below.
class LmdbEngine : public Engine {
public:
    ~LmdbEngine() override { close(); }
    const char* name() const override { return "lmdb"; }

    // Opening already creates whatever is absent: mdb_env_open makes the file and MDB_CREATE makes
    // the named databases.
    void create(const std::string& dir) override { open(dir); }
    void open(const std::string& dir) override {
        close();
        std::string path = dir + "/oo7.lmdb";
        ok(mdb_env_create(&env), "env_create");
        // The map size is an upper limit on the database, 4 GiB here, not an amount allocated at
        // once. It and the database limit are set before mdb_env_open; should a later step throw,
        // env stays set and the next close releases it.
        ok(mdb_env_set_mapsize(env, size_t(4) << 30), "set_mapsize");
        ok(mdb_env_set_maxdbs(env, 8), "set_maxdbs");
        ok(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644), "env_open");
        // Creating named databases needs a write transaction. Once it commits, the handles stay
        // valid for later transactions until the environment is closed.
        begin(0);
        // Each index value is a 4-byte reference, which lets LMDB pack the duplicates of a key at
        // fixed size and sort them as integers.
        unsigned dup = MDB_CREATE | MDB_DUPSORT | MDB_INTEGERDUP | MDB_DUPFIXED;
        ok(mdb_dbi_open(txn, "obj", MDB_CREATE | MDB_INTEGERKEY, &objects), "dbi obj");
        ok(mdb_dbi_open(txn, "atomic_id", dup | MDB_INTEGERKEY, &atomicIds), "dbi atomic_id");
        ok(mdb_dbi_open(txn, "atomic_date", dup | MDB_INTEGERKEY, &atomicDates), "dbi atomic_date");
        // Titles are strings, so this database alone goes without MDB_INTEGERKEY and compares its
        // keys as bytes.
        ok(mdb_dbi_open(txn, "doc_title", dup, &docTitles), "dbi doc_title");
        ok(mdb_dbi_open(txn, "doc_id", dup | MDB_INTEGERKEY, &docIds), "dbi doc_id");
        commit();
    }
    void close() override {
        // A transaction left behind by an operation that threw is dropped before the environment
        // it belongs to is closed. Both pointers are cleared, so calling close twice does no harm.
        if (txn) mdb_txn_abort(txn);
        txn = nullptr;
        if (env) mdb_env_close(env);
        env = nullptr;
    }
    std::vector<std::string> files(const std::string& dir) const override {
        // With MDB_NOSUBDIR the path names the data file itself, and LMDB puts its lock file
        // beside it with "-lock" appended.
        return {dir + "/oo7.lmdb", dir + "/oo7.lmdb-lock"};
    }

    void build(const Design& d) override {
        begin(0);
        // Stops at the library; the composites generated after it are left for insert.
        for (uint32_t c = 0; c < d.libraryComposites; c++) putComposite(d, c, 0);
        for (uint32_t a = 0; a < d.assemblies.size(); a++) {
            const Assembly& as = d.assemblies[a];
            AssemblyRec r{as.base,
                          as.id,
                          as.buildDate,
                          typeName(as.type),
                          as.super < 0 ? 0 : refOf(kAssembly, uint32_t(as.super)),
                          {}};
            // The children of a base assembly are composite indices, those of other assemblies are
            // assembly indices, so the kind has to be chosen before the reference is made.
            for (uint32_t c : as.children) r.children.push_back(refOf(as.base ? kComposite : kAssembly, c));
            storeAssembly(refOf(kAssembly, a), r);
        }
        put(refOf(kManual, 0), Out().str(manualTitle()).i32(moduleId).str(manualText(d.config.manualSize)).b);
        // designRoot reads these fields back by position and returns the last one, the root
        // assembly.
        put(refOf(kModule, 0),
            Out().i32(moduleId).str(typeName(0)).i32(minDate).u32(refOf(kManual, 0)).u32(refOf(kAssembly, 0)).b);
        commit();
    }

    uint64_t t1() override {
        // Runs in a read-only transaction, where LMDB refuses writes; t2 passes a mode of 0 to 2
        // and opens a write transaction instead.
        return reading([&] { return walk().traverse(designRoot(), -1, false); });
    }
    uint64_t t6() override {
        return reading([&] { return walk().traverse(designRoot(), -1, true); });
    }
    uint64_t t2(int mode) override {
        begin(0);
        uint64_t r = walk().traverse(designRoot(), mode, false);
        commit();
        return r;
    }
    uint64_t q1(const std::vector<int32_t>& ids) override {
        return reading([&] {
            uint64_t count = 0, sum = 0;
            for (int32_t id : ids) {
                uint32_t k = orderedKey(id);
                MDB_val key{4, &k}, v;
                // An id that is not found is skipped and lowers the count, so it shows up as a
                // wrong answer rather than as an exception.
                if (mdb_get(txn, atomicIds, &key, &v) != MDB_SUCCESS) continue;
                loadAtomic(ref(v), part);
                count++;
                sum += uint64_t(part.id) + uint64_t(part.buildDate) + uint64_t(part.x) + uint64_t(part.y);
            }
            return fold(count, sum);
        });
    }
    uint64_t qDateRange(int32_t low, int32_t high) override {
        return reading([&] {
            uint64_t count = 0, sum = 0;
            Cursor c(txn, atomicDates);
            uint32_t k = orderedKey(low);
            MDB_val key{4, &k}, v;
            // MDB_SET_RANGE lands on the first date at or after low, and MDB_NEXT then steps
            // through the duplicates of a date before moving to the next date. For 1000 to 1009,
            // the scan ends at the first key above 1009, so both bounds are included.
            for (int rc = mdb_cursor_get(c.c, &key, &v, MDB_SET_RANGE); rc == MDB_SUCCESS;
                 rc = mdb_cursor_get(c.c, &key, &v, MDB_NEXT)) {
                uint32_t at;
                memcpy(&at, key.mv_data, 4);
                if (at > orderedKey(high)) break;
                loadAtomic(ref(v), part);
                count++;
                sum += uint64_t(part.id) + uint64_t(part.x) + uint64_t(part.y);
            }
            return fold(count, sum);
        });
    }
    uint64_t q4(const std::vector<int32_t>& compositeIds) override {
        return reading([&] { return walk().pathLookup(compositeIds); });
    }
    uint64_t q5() override {
        return reading([&] { return walk().singleLevelMake(designRoot()); });
    }
    uint64_t q6() override {
        return reading([&] { return walk().allLevelMake(designRoot()); });
    }
    uint64_t q7() override {
        return reading([&] {
            uint64_t count = 0, sum = 0;
            eachAtomic([&](uint32_t, const MDB_val& v) {
                // The cursor already delivers the record bytes, so they are decoded in place
                // without a second lookup by reference.
                decodeAtomic(v, part);
                count++;
                sum += uint64_t(part.id) + uint64_t(part.x) + uint64_t(part.y);
            });
            return fold(count, sum);
        });
    }
    uint64_t q8() override {
        return reading([&] {
            uint64_t count = 0, sum = 0;
            eachAtomic([&](uint32_t, const MDB_val& v) {
                decodeAtomic(v, part);
                uint32_t k = orderedKey(part.docId);
                MDB_val key{4, &k}, d;
                // The join needs just the existence of a document with this id; its record is
                // never loaded.
                if (mdb_get(txn, docIds, &key, &d) == MDB_SUCCESS) {
                    count++;
                    sum += uint64_t(part.docId);
                }
            });
            return fold(count, sum);
        });
    }

    uint64_t insert(const Design& d, uint32_t first, uint32_t count) override {
        begin(0);
        uint64_t made = 0, sum = 0;
        ObjectGraph<LmdbEngine> g = walk();
        for (uint32_t k = first; k < first + count; k++) {
            // Composites to insert follow the library in the design, so batch position k maps to
            // index libraryComposites + k.
            uint32_t c = d.libraryComposites + k;
            // The target is found by walking child positions down from the root in the database,
            // not by computing its reference from the design index.
            uint32_t base = g.assemblyAt(designRoot(), pathTo(d, d.insertTarget[k]));
            putComposite(d, c, base);
            g.addComponent(base, refOf(kComposite, c));
            const Composite& cp = d.composites[c];
            // Two for the composite and its document, then the parts and their outgoing
            // connections. Five parts with three connections each give 2 + 5 + 15 = 22.
            made += 2 + cp.parts.size();
            for (uint32_t p : cp.parts) made += d.atomics[p].to.size();
            sum += uint64_t(cp.id);
        }
        commit();
        return fold(made, sum);
    }

    uint64_t remove(const Design& d, uint32_t first, uint32_t count) override {
        begin(0);
        uint64_t r = walk().removeComposites(d, first, count);
        commit();
        return r;
    }

    // What the shared operations (graph.h) use.
    void storeAssembly(uint32_t r, const AssemblyRec& a) {
        // The field order here must match loadAssembly.
        put(r, Out().u32(a.base).i32(a.id).str(a.type).i32(a.buildDate).u32(a.super).refs(a.children).b);
    }
    void destroy(uint32_t r) {
        MDB_val k{4, &r};
        // Deletes the object record and nothing else. Index entries need the id, date or title
        // from that record, so a caller has to load it before destroying it and pass it to the
        // unindex methods.
        ok(mdb_del(txn, objects, &k, nullptr), "del");
    }
    // The record must still hold the id and date it was indexed under: deleting a pair that does
    // not exist returns MDB_NOTFOUND, which throws.
    void unindexAtomic(uint32_t r, const AtomicRec& p) {
        unindex(atomicIds, orderedKey(p.id), r);
        unindex(atomicDates, orderedKey(p.buildDate), r);
    }
    void unindexDocument(uint32_t r, const DocumentRec& doc) {
        MDB_val tk{doc.title.size(), const_cast<char*>(doc.title.data())}, tv{4, &r};
        ok(mdb_del(txn, docTitles, &tk, &tv), "del title");
        unindex(docIds, orderedKey(doc.id), r);
    }
    uint32_t findDocument(const std::string& title) {
        MDB_val k{title.size(), const_cast<char*>(title.data())}, v;
        // Returns 0 when the lookup fails, which no real reference can equal.
        return mdb_get(txn, docTitles, &k, &v) == MDB_SUCCESS ? ref(v) : 0;
    }
    void loadAtomic(uint32_t r, AtomicRec& a) { decodeAtomic(get(r), a); }
    void storeAtomic(uint32_t r, const AtomicRec& a) {
        // Replaces the whole record but leaves atomicIds and atomicDates alone, so changing id or
        // buildDate also means moving the index entries. decodeAtomic reads the same field order.
        put(r, Out()
                   .i32(a.id)
                   .str(a.type)
                   .i32(a.buildDate)
                   .i32(a.x)
                   .i32(a.y)
                   .i32(a.docId)
                   .u32(a.partOf)
                   .refs(a.to)
                   .refs(a.from)
                   .b);
    }
    void loadConnection(uint32_t r, ConnectionRec& c) {
        In in(get(r));
        in.str(c.type);
        c.length = in.i32();
        c.from = in.u32();
        c.to = in.u32();
        in.done();
    }
    void loadComposite(uint32_t r, CompositeRec& c) {
        In in(get(r));
        c.id = in.i32();
        in.str(c.type);
        c.buildDate = in.i32();
        c.document = in.u32();
        c.root = in.u32();
        in.refs(c.parts);
        in.refs(c.usedIn);
        in.done();
    }
    void loadDocument(uint32_t r, DocumentRec& d) {
        In in(get(r));
        in.str(d.title);
        d.id = in.i32();
        in.str(d.text);
        d.part = in.u32();
        in.done();
    }
    void loadAssembly(uint32_t r, AssemblyRec& a) {
        In in(get(r));
        a.base = in.u32() != 0;
        a.id = in.i32();
        in.str(a.type);
        a.buildDate = in.i32();
        a.super = in.u32();
        in.refs(a.children);
        in.done();
    }

private:
    // Scoped inside the query's lambda, so the cursor is closed before reading ends the
    // transaction, also when a record fails to decode.
    struct Cursor {
        Cursor(MDB_txn* t, MDB_dbi d) { ok(mdb_cursor_open(t, d, &c), "cursor"); }
        ~Cursor() { mdb_cursor_close(c); }
        Cursor(const Cursor&) = delete;
        Cursor& operator=(const Cursor&) = delete;
        MDB_cursor* c;
    };

    ObjectGraph<LmdbEngine> walk() { return ObjectGraph<LmdbEngine>(*this); }

    void begin(unsigned flags) {
        // One transaction at a time. If a writing operation throws before its commit, txn stays
        // set and further operations are refused here until close aborts it.
        if (txn) benchThrow("lmdb: transaction already open");
        ok(mdb_txn_begin(env, nullptr, flags, &txn), "txn_begin");
    }
    void commit() {
        int rc = mdb_txn_commit(txn);
        // mdb_txn_commit frees the handle even when it fails, so txn is cleared before the code is
        // checked; otherwise close would abort a freed transaction.
        txn = nullptr;
        ok(rc, "commit");
    }
    template <class F>
    uint64_t reading(F&& f) {
        begin(MDB_RDONLY);
        uint64_t r;
        try {
            r = f();
        } catch (...) {
            // A read transaction has nothing to commit; aborting it releases its snapshot. It is
            // done on both paths so that a failed query does not block the next begin.
            mdb_txn_abort(txn);
            txn = nullptr;
            throw;
        }
        mdb_txn_abort(txn);
        txn = nullptr;
        return r;
    }

    // The result points into LMDB's memory and holds until the transaction ends or writes again,
    // so callers decode it at once. A missing reference throws.
    MDB_val get(uint32_t r) {
        MDB_val k{4, &r}, v;
        ok(mdb_get(txn, objects, &k, &v), "get");
        return v;
    }
    void put(uint32_t r, const std::string& bytes) {
        MDB_val k{4, &r}, v{bytes.size(), const_cast<char*>(bytes.data())};
        ok(mdb_put(txn, objects, &k, &v, 0), "put");
    }
    void index(MDB_dbi dbi, uint32_t key, uint32_t r) {
        MDB_val k{4, &key}, v{4, &r};
        ok(mdb_put(txn, dbi, &k, &v, 0), "index put");
    }
    void unindex(MDB_dbi dbi, uint32_t key, uint32_t r) {
        // With a data value given, mdb_del removes that one pair and keeps other references under
        // the same key, such as parts sharing a date.
        MDB_val k{4, &key}, v{4, &r};
        ok(mdb_del(txn, dbi, &k, &v), "index del");
    }
    static uint32_t ref(const MDB_val& v) {
        uint32_t r;
        memcpy(&r, v.mv_data, 4);
        return r;
    }

    uint32_t designRoot() {
        In in(get(refOf(kModule, 0)));
        in.i32();
        std::string type;
        in.str(type);
        in.i32();
        in.u32();
        return in.u32();
    }
    template <class F>
    void eachAtomic(F&& f) {
        Cursor c(txn, objects);
        // 0x10000000 lies just below the first atomic reference, 0x10000001. The scan then runs in
        // key order and stops at the first key of another kind, normally a connection at
        // 0x20000001.
        uint32_t k = uint32_t(kAtomic) << 28;
        MDB_val key{4, &k}, v;
        for (int rc = mdb_cursor_get(c.c, &key, &v, MDB_SET_RANGE); rc == MDB_SUCCESS;
             rc = mdb_cursor_get(c.c, &key, &v, MDB_NEXT)) {
            uint32_t r;
            memcpy(&r, key.mv_data, 4);
            if (r >> 28 != kAtomic) break;
            f(r, v);
        }
    }
    void decodeAtomic(const MDB_val& v, AtomicRec& a) {
        In in(v);
        a.id = in.i32();
        in.str(a.type);
        a.buildDate = in.i32();
        a.x = in.i32();
        a.y = in.i32();
        a.docId = in.i32();
        a.partOf = in.u32();
        in.refs(a.to);
        in.refs(a.from);
        in.done();
    }

    // Composite part c with its document, atomic parts and connections, and
    // their index entries; usedBy is the base assembly of an inserted part
    // (0: from the design).
    void putComposite(const Design& d, uint32_t c, uint32_t usedBy) {
        const Composite& cp = d.composites[c];
        uint32_t compRef = refOf(kComposite, c), docRef = refOf(kDocument, c);
        for (uint32_t a : cp.parts) {
            const Atomic& p = d.atomics[a];
            AtomicRec r{p.id, p.buildDate, p.x, p.y, p.docId, typeName(p.type), compRef, {}, {}};
            for (uint32_t cn : p.to) r.to.push_back(refOf(kConnection, cn));
            for (uint32_t cn : p.from) r.from.push_back(refOf(kConnection, cn));
            storeAtomic(refOf(kAtomic, a), r);
            // Connections are stored from their source side, so each is written once although it
            // appears in a list at both ends.
            for (uint32_t cn : p.to) {
                const Connection& x = d.connections[cn];
                put(refOf(kConnection, cn),
                    Out().str(typeName(x.type)).i32(x.length).u32(refOf(kAtomic, x.from)).u32(refOf(kAtomic, x.to)).b);
            }
            index(atomicIds, orderedKey(p.id), refOf(kAtomic, a));
            index(atomicDates, orderedKey(p.buildDate), refOf(kAtomic, a));
        }
        std::string title = documentTitle(cp.id);
        put(docRef, Out().str(title).i32(cp.id).str(documentText(cp.id, d.config.documentSize)).u32(compRef).b);
        MDB_val tk{title.size(), title.data()}, tv{4, &docRef};
        ok(mdb_put(txn, docTitles, &tk, &tv, 0), "title put");
        index(docIds, orderedKey(cp.id), docRef);
        std::vector<uint32_t> parts, usedIn;
        for (uint32_t a : cp.parts) parts.push_back(refOf(kAtomic, a));
        // An inserted composite has no usedIn in the design, so its one user comes from the
        // caller.
        if (usedBy) usedIn.push_back(usedBy);
        else
            for (uint32_t b : cp.usedIn) usedIn.push_back(refOf(kAssembly, b));
        put(compRef, Out()
                         .i32(cp.id)
                         .str(typeName(cp.type))
                         .i32(cp.buildDate)
                         .u32(docRef)
                         .u32(refOf(kAtomic, cp.root))
                         .refs(parts)
                         .refs(usedIn)
                         .b);
    }

    MDB_env* env = nullptr;
    MDB_txn* txn = nullptr;
    MDB_dbi objects = 0, atomicIds = 0, atomicDates = 0, docTitles = 0, docIds = 0;
    // Scratch record shared by the queries, so its strings and vectors keep their capacity from
    // one part to the next. Its contents last only until the next decode.
    AtomicRec part;
};

}  // namespace

Engine* makeLmdbEngine() { return new LmdbEngine; }

}  // namespace oo7
