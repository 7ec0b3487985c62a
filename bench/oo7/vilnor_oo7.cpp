// OO7 on this engine, through its public C interface as a host would use
// it: one stored object per OO7 object, references as oids, sets as arrays
// of references, four indices (atomic part id and build date, document
// title and id) whose oids the module, the root object, holds.
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "graph.h"
#include "harness.h"
#include "vilnor.h"

namespace oo7 {
namespace {

// Counts the errors of all engines in this process and is never set back, so after one error each
// later check() throws. The callback only counts and prints the first five; the exception is
// raised by check(), outside the library's call.
int errors = 0;
void onError(int errorClass, const char* message) {
    if (errors++ < 5) fprintf(stderr, "vilnor error %d: %s\n", errorClass, message);
}

// Walks one object's fields in their stored order; every field is read,
// as the handle is released only by the last vilnor_next_field.
class Fields {
public:
    // Positioned before the first field. Readers call integer(), ref(), string() and refs() in the
    // order the Writer stored them, then end(). Fields are matched by position and type; names are
    // not compared.
    Fields(vilnor_db_t db, vilnor_oid_t oid) : load(vilnor_begin_load_object(db, oid)) {
        if (!load) benchThrow("vilnor: cannot load object " + std::to_string(oid));
    }
    // Reads off whatever is left when an exception cuts a load short, so the handle is still
    // released. load is null once the last call has released it, and the loop is then skipped.
    ~Fields() {
        while (load && vilnor_next_field(load)) {}
    }
    Fields(const Fields&) = delete;
    Fields& operator=(const Fields&) = delete;

    const char* className() { return vilnor_get_class_name(load); }
    int32_t integer() {
        next(vilnor_int_type);
        int32_t v;
        // Copying the bytes makes no assumption about the alignment of the value's address.
        memcpy(&v, value, 4);
        return v;
    }
    uint32_t ref() {
        next(vilnor_object_type);
        uint32_t v;
        memcpy(&v, value, 4);
        return v;
    }
    void string(std::string& s) {
        next(vilnor_string_type);
        // The length comes from the library, so the text may hold zero bytes and needs no
        // terminator. s receives its own copy.
        s.assign(static_cast<const char*>(value), size_t(length));
    }
    void refs(std::vector<uint32_t>& v) {
        next(vilnor_array_type);
        // For an array, length is the number of elements. It is used up here, before the loop
        // overwrites value and length with those of each element.
        v.resize(size_t(length));
        for (uint32_t& r : v) {
            if (!vilnor_next_element(load)) benchThrow("vilnor: array cut short");
            int t;
            vilnor_get_value(load, &t, &value, &length);
            if (t != vilnor_object_type) benchThrow("vilnor: array element of type " + std::to_string(t));
            memcpy(&r, value, 4);
        }
    }
    // Required after the last expected field: the call that finds no further field is the one that
    // releases the handle. If there is another field, load stays set and the destructor reads the
    // rest.
    void end() {
        if (vilnor_next_field(load)) benchThrow("vilnor: more fields than expected");
        load = nullptr;
    }

private:
    void next(int type) {
        if (!vilnor_next_field(load)) {
            // The failed call has released the handle, so it is cleared before the throw;
            // otherwise the destructor would use it again.
            load = nullptr;
            benchThrow("vilnor: fewer fields than expected");
        }
        int t;
        vilnor_get_value(load, &t, &value, &length);
        // Here the handle is still open, so load is kept and the destructor drains it after a type
        // mismatch.
        if (t != type) benchThrow("vilnor: field of type " + std::to_string(t) + ", expected " + std::to_string(type));
    }
    vilnor_load_t load;
    void* value = nullptr;
    int length = 0;
};

// Stores one object, field by field in the order of the calls. That order is the format: Fields
// reads by position, so a field moved or added here must be moved or added in the matching load
// method too.
class Writer {
public:
    Writer(vilnor_db_t db, vilnor_oid_t oid, const char* cls) : st(vilnor_begin_store_object(db, oid, cls)) {
        if (!st) benchThrow("vilnor: cannot store object");
    }
    // Ends the store if an exception passes before end(); after end() st is null and nothing is
    // left to do.
    ~Writer() {
        if (st) vilnor_end_store_object(st);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    Writer& integer(const char* name, int32_t v) {
        // The last argument is a length, used for strings and arrays; for integers and references
        // it is passed as 0.
        vilnor_store_object_field(st, name, vilnor_int_type, &v, 0);
        return *this;
    }
    Writer& ref(const char* name, uint32_t v) {
        vilnor_store_object_field(st, name, vilnor_object_type, &v, 0);
        return *this;
    }
    Writer& string(const char* name, const std::string& s) {
        vilnor_store_object_field(st, name, vilnor_string_type, s.data(), int(s.size()));
        return *this;
    }
    Writer& refs(const char* name, const std::vector<uint32_t>& v) {
        // The array field announces its element count first, and exactly that many elements must
        // follow before the next field.
        vilnor_store_object_field(st, name, vilnor_array_type, nullptr, int(v.size()));
        for (uint32_t r : v) vilnor_store_array_element(st, vilnor_object_type, &r, 0);
        return *this;
    }
    // Needed where the object must be complete before the scope closes, as in build(), which
    // commits while its Writer still exists.
    void end() {
        vilnor_end_store_object(st);
        st = nullptr;
    }

private:
    vilnor_store_t st;
};

// Positions in module.indices. build() writes the four index references in this order and open()
// reads them back in the same order, so a new order would make existing databases search the wrong
// index.
enum { idxAtomicId, idxAtomicDate, idxDocTitle, idxDocId };

// Keeps the open database and a copy of the module object, from which every operation reaches the
// data: through the design root for traversals, through the index oids for searches. The load,
// store and index methods are public because ObjectGraph calls them on the engine; methods that
// update commit once at the end and then call check().
class VilnorEngine : public Engine {
public:
    // Converts MiB to bytes: 64 becomes 67108864.
    explicit VilnorEngine(unsigned poolMiB) : poolBytes(poolMiB << 20) {}
    ~VilnorEngine() override { close(); }
    const char* name() const override { return "vilnor"; }

    void create(const std::string& dir) override {
        openFile(dir);
        // Forgets the root and the index oids of an earlier database. Until build() has set a root
        // object, the new one cannot be reopened with open().
        module = {};
    }
    void open(const std::string& dir) override {
        openFile(dir);
        vilnor_oid_t root = vilnor_get_root_object(db);
        if (!root) benchThrow("vilnor: no root object");
        // Reads the module in the order in which build() stores it: id, type, build date, manual,
        // design root, then the indices.
        Fields f(db, root);
        module.id = f.integer();
        f.string(module.type);
        module.buildDate = f.integer();
        module.manual = f.ref();
        module.designRoot = f.ref();
        for (uint32_t& i : module.indices) i = f.ref();
        f.end();
        check("open");
    }
    void close() override {
        if (db) vilnor_close(db);
        // Cleared before the check, so that the engine counts as closed even if check() throws.
        db = nullptr;
        check("close");
    }
    std::vector<std::string> files(const std::string& dir) const override { return {dir + "/oo7.vdb"}; }

    void build(const Design& d) override {
        // Sized for the whole design, including the composites inserted later; their entries stay
        // 0 until insert() allocates the objects.
        atomicOids.resize(d.atomics.size());
        connOids.resize(d.connections.size());
        compOids.resize(d.composites.size());
        docOids.resize(d.composites.size());
        assemblyOids.resize(d.assemblies.size());
        // All oids are allocated before anything is stored, because the objects refer to each
        // other in circles: an atomic part lists its connections, which name their two parts, and
        // composite parts and base assemblies name each other.
        for (uint32_t i = 0; i < d.libraryAtomics; i++) atomicOids[i] = vilnor_allocate_object(db);
        for (uint32_t i = 0; i < d.libraryConnections; i++) connOids[i] = vilnor_allocate_object(db);
        for (uint32_t i = 0; i < d.libraryComposites; i++) {
            compOids[i] = vilnor_allocate_object(db);
            docOids[i] = vilnor_allocate_object(db);
        }
        for (vilnor_oid_t& o : assemblyOids) o = vilnor_allocate_object(db);

        module.indices[idxAtomicId] = vilnor_create_index(db, vilnor_int_type, 1);
        module.indices[idxAtomicDate] = vilnor_create_index(db, vilnor_int_type, 0);
        module.indices[idxDocTitle] = vilnor_create_index(db, vilnor_string_type, 1);
        module.indices[idxDocId] = vilnor_create_index(db, vilnor_int_type, 1);
        // The composites are stored with the oids of the base assemblies that use them, though
        // those assemblies are written only in the next loop; the allocation above makes this
        // possible.
        for (uint32_t c = 0; c < d.libraryComposites; c++) storeComposite(d, c);
        for (uint32_t a = 0; a < d.assemblies.size(); a++) {
            const Assembly& as = d.assemblies[a];
            // A super of 0 stands for no parent and marks the root. The children index composites
            // for a base assembly and assemblies for a complex one, so they are translated through
            // different oid tables.
            AssemblyRec r{
                as.base, as.id, as.buildDate, typeName(as.type), as.super < 0 ? 0 : assemblyOids[size_t(as.super)], {}};
            for (uint32_t c : as.children) r.children.push_back(as.base ? compOids[c] : assemblyOids[c]);
            storeAssembly(assemblyOids[a], r);
        }
        module.id = moduleId;
        module.type = typeName(0);
        module.buildDate = minDate;
        module.manual = vilnor_allocate_object(db);
        module.designRoot = assemblyOids[0];
        Writer(db, module.manual, "Manual")
            .string("title", manualTitle())
            .integer("id", moduleId)
            .string("text", manualText(d.config.manualSize))
            .end();
        vilnor_oid_t m = vilnor_allocate_object(db);
        Writer w(db, m, "Module");
        w.integer("id", module.id).string("type", module.type).integer("buildDate", module.buildDate);
        w.ref("man", module.manual).ref("designRoot", module.designRoot);
        w.ref("atomicIds", module.indices[0]).ref("atomicDates", module.indices[1]);
        w.ref("documentTitles", module.indices[2]).ref("documentIds", module.indices[3]);
        // The explicit end() matters: w lives until the function returns, so its destructor would
        // finish the module only after the commit.
        w.end();
        // Makes the module the object that open() starts from; without it the stored library could
        // not be found again.
        vilnor_set_root_object(db, m);
        vilnor_commit(db);
        // The calls above report failures through onError, so the count is looked at once, after
        // the commit.
        check("build");
    }

    uint64_t t1() override { return walk().traverse(module.designRoot, -1, false); }
    uint64_t t6() override { return walk().traverse(module.designRoot, -1, true); }
    // The swapped coordinates are stored during the walk and committed together here. x and y are
    // not index keys, so no index has to follow.
    uint64_t t2(int mode) override {
        uint64_t r = walk().traverse(module.designRoot, mode, false);
        vilnor_commit(db);
        check("T2");
        return r;
    }

    uint64_t q1(const std::vector<int32_t>& ids) override {
        uint64_t count = 0, sum = 0;
        for (int32_t id : ids) {
            vilnor_oid_t* sel = nullptr;
            // Both bounds are the same key, which makes the range search an exact match. With no
            // match the loop does not run and the id adds nothing.
            int n = vilnor_index_search(db, module.indices[idxAtomicId], vilnor_int_type, &id, 4, 1, &id, 4, 1, &sel);
            for (int k = 0; k < n; k++) {
                loadAtomic(sel[k], part);
                count++;
                sum += uint64_t(part.id) + uint64_t(part.buildDate) + uint64_t(part.x) + uint64_t(part.y);
            }
            // The selection is released after each search, once its oids have been used.
            vilnor_free_selection(db, sel);
        }
        check("Q1");
        return fold(count, sum);
    }
    uint64_t qDateRange(int32_t low, int32_t high) override {
        vilnor_oid_t* sel = nullptr;
        int n = vilnor_index_search(db, module.indices[idxAtomicDate], vilnor_int_type, &low, 4, 1, &high, 4, 1, &sel);
        uint64_t count = 0, sum = 0;
        // Each oid in the selection is loaded as an object, because the index holds only the date
        // and the sum needs id, x and y.
        for (int k = 0; k < n; k++) {
            loadAtomic(sel[k], part);
            count++;
            sum += uint64_t(part.id) + uint64_t(part.x) + uint64_t(part.y);
        }
        vilnor_free_selection(db, sel);
        check("Q2/Q3");
        return fold(count, sum);
    }
    uint64_t q4(const std::vector<int32_t>& compositeIds) override {
        uint64_t r = walk().pathLookup(compositeIds);
        check("Q4");
        return r;
    }
    uint64_t q5() override { return walk().singleLevelMake(module.designRoot); }
    uint64_t q6() override { return walk().allLevelMake(module.designRoot); }
    uint64_t q7() override {
        uint64_t count = 0, sum = 0;
        // Null bounds leave the range open at both ends, so the iterator runs through the whole
        // index. Each atomic part is entered there once under its id, which makes this a scan of
        // all of them; an oid of 0 ends it.
        vilnor_iterator_t it = vilnor_create_index_iterator(db, module.indices[idxAtomicId], vilnor_int_type, nullptr,
                                                            0, 0, nullptr, 0, 0, 1);
        if (!it) benchThrow("vilnor: iterator");
        while (vilnor_oid_t o = vilnor_index_iterator_next(it)) {
            loadAtomic(o, part);
            count++;
            sum += uint64_t(part.id) + uint64_t(part.x) + uint64_t(part.y);
        }
        vilnor_free_index_iterator(it);
        check("Q7");
        return fold(count, sum);
    }
    uint64_t q8() override {
        uint64_t count = 0, sum = 0;
        vilnor_iterator_t it = vilnor_create_index_iterator(db, module.indices[idxAtomicId], vilnor_int_type, nullptr,
                                                            0, 0, nullptr, 0, 0, 1);
        if (!it) benchThrow("vilnor: iterator");
        while (vilnor_oid_t o = vilnor_index_iterator_next(it)) {
            loadAtomic(o, part);
            vilnor_oid_t* sel = nullptr;
            // Joins by searching the document index once per atomic part; the documents themselves
            // are not loaded. part.docId serves as key and bounds, so part must not be loaded
            // again before the search returns.
            int n = vilnor_index_search(db, module.indices[idxDocId], vilnor_int_type, &part.docId, 4, 1, &part.docId,
                                        4, 1, &sel);
            // A negative n would turn into a huge unsigned number, so it is taken as 0. One match
            // for docId 5 adds 1 to the count and 5 to the sum.
            count += uint64_t(n > 0 ? n : 0);
            sum += uint64_t(n > 0 ? n : 0) * uint64_t(part.docId);
            vilnor_free_selection(db, sel);
        }
        vilnor_free_index_iterator(it);
        check("Q8");
        return fold(count, sum);
    }

    uint64_t insert(const Design& d, uint32_t first, uint32_t count) override {
        uint64_t made = 0, sum = 0;
        for (uint32_t k = first; k < first + count; k++) {
            uint32_t c = d.libraryComposites + k;
            const Composite& cp = d.composites[c];
            // Oids for all parts and connections come first, since storeComposite() writes the
            // incoming connections of a part, which belong to other parts of the same graph.
            for (uint32_t a : cp.parts) {
                atomicOids[a] = vilnor_allocate_object(db);
                for (uint32_t cn : d.atomics[a].to) connOids[cn] = vilnor_allocate_object(db);
            }
            compOids[c] = vilnor_allocate_object(db);
            docOids[c] = vilnor_allocate_object(db);
            // The new part is used by one base assembly, found from the root.
            ObjectGraph<VilnorEngine> g = walk();
            // Goes down from the design root by child positions and does not take the oid from
            // assemblyOids, so the search for the base assembly is part of the measured work.
            vilnor_oid_t base = g.assemblyAt(module.designRoot, pathTo(d, d.insertTarget[k]));
            // The link is kept on both sides: the composite part is stored with base in its
            // usedIn, and addComponent is given the same pair for the assembly's side.
            storeComposite(d, c, base);
            g.addComponent(base, compOids[c]);
            // The 2 is for the composite part and its document; the changed base assembly is not a
            // new object and does not count.
            made += 2 + cp.parts.size();
            for (uint32_t p : cp.parts) made += d.atomics[p].to.size();
            sum += uint64_t(cp.id);
        }
        // One commit for the whole batch, after its last composite.
        vilnor_commit(db);
        check("insert");
        return fold(made, sum);
    }

    // The oid tables still hold the deleted objects' oids afterwards. insert() allocates new ones
    // for a composite before storeComposite() reads its entries.
    uint64_t remove(const Design& d, uint32_t first, uint32_t count) override {
        uint64_t r = walk().removeComposites(d, first, count);
        vilnor_commit(db);
        check("delete");
        return r;
    }

    // What the shared operations (graph.h) use.
    void loadAtomic(vilnor_oid_t o, AtomicRec& r) {
        // The order must match storeAtomic(). The record's strings and vectors are overwritten, so
        // a caller can pass the same one again and reuse its memory.
        Fields f(db, o);
        r.id = f.integer();
        f.string(r.type);
        r.buildDate = f.integer();
        r.x = f.integer();
        r.y = f.integer();
        r.docId = f.integer();
        r.partOf = f.ref();
        f.refs(r.to);
        f.refs(r.from);
        f.end();
    }
    void storeAtomic(vilnor_oid_t o, const AtomicRec& r) {
        Writer w(db, o, "AtomicPart");
        w.integer("id", r.id).string("type", r.type).integer("buildDate", r.buildDate);
        w.integer("x", r.x).integer("y", r.y).integer("docId", r.docId).ref("partOf", r.partOf);
        w.refs("to", r.to).refs("from", r.from);
        w.end();
    }
    void loadConnection(vilnor_oid_t o, ConnectionRec& r) {
        // The matching store is the Connection writer in storeComposite(): type, length, from, to.
        Fields f(db, o);
        f.string(r.type);
        r.length = f.integer();
        r.from = f.ref();
        r.to = f.ref();
        f.end();
    }
    void loadComposite(vilnor_oid_t o, CompositeRec& r) {
        Fields f(db, o);
        r.id = f.integer();
        f.string(r.type);
        r.buildDate = f.integer();
        r.document = f.ref();
        r.root = f.ref();
        f.refs(r.parts);
        f.refs(r.usedIn);
        f.end();
    }
    void loadDocument(vilnor_oid_t o, DocumentRec& r) {
        Fields f(db, o);
        f.string(r.title);
        r.id = f.integer();
        f.string(r.text);
        r.part = f.ref();
        f.end();
    }
    // The base flag is not a field: it is kept in the class name, from which loadAssembly()
    // recovers it. The last field's name differs between the two classes, but both are read by
    // position.
    void storeAssembly(vilnor_oid_t o, const AssemblyRec& a) {
        Writer w(db, o, a.base ? "BaseAssembly" : "ComplexAssembly");
        w.integer("id", a.id).string("type", a.type).integer("buildDate", a.buildDate).ref("superAssembly", a.super);
        w.refs(a.base ? "components" : "subAssemblies", a.children);
        w.end();
    }
    // Gives up only the object itself. Its index entries are taken out by unindexAtomic() and
    // unindexDocument(), which need the key values, so the record has to be loaded before the
    // object is destroyed.
    void destroy(vilnor_oid_t o) { vilnor_deallocate_object(db, o); }
    // An entry is identified by key and oid together, as many atomic parts share a build date. p
    // must therefore hold the values under which the part was indexed.
    void unindexAtomic(vilnor_oid_t o, const AtomicRec& p) {
        vilnor_remove_from_index(db, module.indices[idxAtomicId], &p.id, vilnor_int_type, 4, o);
        vilnor_remove_from_index(db, module.indices[idxAtomicDate], &p.buildDate, vilnor_int_type, 4, o);
    }
    void unindexDocument(vilnor_oid_t o, const DocumentRec& doc) {
        vilnor_remove_from_index(db, module.indices[idxDocTitle], doc.title.data(), vilnor_string_type,
                                 int(doc.title.size()), o);
        vilnor_remove_from_index(db, module.indices[idxDocId], &doc.id, vilnor_int_type, 4, o);
    }
    vilnor_oid_t findDocument(const std::string& title) {
        vilnor_oid_t* sel = nullptr;
        int n = vilnor_index_search(db, module.indices[idxDocTitle], vilnor_string_type, title.data(),
                                    int(title.size()), 1, title.data(), int(title.size()), 1, &sel);
        // The oid is copied out before the selection is released. 0 means that the title was not
        // found exactly once.
        vilnor_oid_t o = n == 1 ? sel[0] : 0;
        vilnor_free_selection(db, sel);
        return o;
    }
    void loadAssembly(vilnor_oid_t o, AssemblyRec& r) {
        Fields f(db, o);
        // The class name is looked at while the load is still open, and an object of another class
        // is refused before its fields are taken for those of an assembly.
        const char* cls = f.className();
        r.base = strcmp(cls, "BaseAssembly") == 0;
        if (!r.base && strcmp(cls, "ComplexAssembly") != 0) benchThrow(std::string("vilnor: not an assembly: ") + cls);
        r.id = f.integer();
        f.string(r.type);
        r.buildDate = f.integer();
        r.super = f.ref();
        f.refs(r.children);
        f.end();
    }

private:
    // Makes a fresh graph walker for each operation. T1, T6, Q5 and Q6 make no check of their own
    // after the walk, so an error in them shows at the next check(), here or elsewhere.
    ObjectGraph<VilnorEngine> walk() {
        check("before an operation");
        return ObjectGraph<VilnorEngine>(*this);
    }

    void openFile(const std::string& dir) {
        // Closes any database still open, so its handle is not lost when db is assigned.
        close();
        std::string path = dir + "/oo7.vdb";
        db = vilnor_open(path.c_str(), poolBytes, onError);
        if (!db) benchThrow("vilnor: cannot open " + path);
        check("open");
    }

    // Stores composite part c with its document, atomic parts and
    // connections (their oids allocated already) and indexes them; usedBy
    // is the base assembly of an inserted part (0: from the design).
    void storeComposite(const Design& d, uint32_t c, vilnor_oid_t usedBy = 0) {
        const Composite& cp = d.composites[c];
        for (uint32_t a : cp.parts) {
            const Atomic& p = d.atomics[a];
            // Filled by position in the order of the record's members, which is not the stored
            // order: type comes after docId here but second in the object.
            AtomicRec r{p.id, p.buildDate, p.x, p.y, p.docId, typeName(p.type), compOids[c], {}, {}};
            for (uint32_t cn : p.to) r.to.push_back(connOids[cn]);
            for (uint32_t cn : p.from) r.from.push_back(connOids[cn]);
            storeAtomic(atomicOids[a], r);
            // Only outgoing connections are written. Each one also stands in the from list of its
            // target, so writing both lists would store it twice.
            for (uint32_t cn : p.to) {
                const Connection& x = d.connections[cn];
                Writer(db, connOids[cn], "Connection")
                    .string("type", typeName(x.type))
                    .integer("length", x.length)
                    .ref("from", atomicOids[x.from])
                    .ref("to", atomicOids[x.to])
                    .end();
            }
            // Both entries are made with the key values just stored; unindexAtomic() relies on
            // finding the same pair.
            index(idxAtomicId, p.id, atomicOids[a]);
            index(idxAtomicDate, p.buildDate, atomicOids[a]);
        }
        std::string title = documentTitle(cp.id);
        Writer(db, docOids[c], "Document")
            .string("title", title)
            .integer("id", cp.id)
            .string("text", documentText(cp.id, d.config.documentSize))
            .ref("part", compOids[c])
            .end();
        // Called directly because index() handles integer keys only; a string key is passed with
        // its length. A result of 0 means that the entry was refused.
        if (!vilnor_insert_in_index(db, module.indices[idxDocTitle], title.data(), vilnor_string_type,
                                    int(title.size()), docOids[c], 0)) {
            benchThrow("vilnor: title index insert");
        }
        index(idxDocId, cp.id, docOids[c]);
        std::vector<uint32_t> parts, usedIn;
        for (uint32_t a : cp.parts) parts.push_back(atomicOids[a]);
        // An inserted part is linked to the one assembly found by the walk; a library part takes
        // its whole usedIn list, duplicates included, from the design.
        if (usedBy) usedIn.push_back(usedBy);
        else
            for (uint32_t b : cp.usedIn) usedIn.push_back(assemblyOids[b]);
        Writer w(db, compOids[c], "CompositePart");
        w.integer("id", cp.id).string("type", typeName(cp.type)).integer("buildDate", cp.buildDate);
        w.ref("documentation", docOids[c]).ref("rootPart", atomicOids[cp.root]);
        w.refs("parts", parts).refs("usedIn", usedIn);
        w.end();
    }

    void index(int which, int32_t key, vilnor_oid_t o) {
        if (!vilnor_insert_in_index(db, module.indices[which], &key, vilnor_int_type, 4, o, 0))
            benchThrow("vilnor: index insert");
    }

    void check(const char* step) {
        if (errors) benchThrow(std::string("vilnor reported errors during ") + step);
    }

    unsigned poolBytes;
    vilnor_db_t db = nullptr;
    // Copy of the module object, set by build() or open(). The operations use it without reading
    // the root object again.
    ModuleRec module{};
    // Scratch record for Q1, Q2, Q3, Q7 and Q8, kept as a member so that its string and vectors
    // hold their memory from one load to the next. Each load overwrites it.
    AtomicRec part;
    // The oids of the design's objects, known to the build and the inserts
    // only: operations find everything from the root or the indices.
    std::vector<vilnor_oid_t> atomicOids, connOids, compOids, docOids, assemblyOids;
};

}  // namespace

// The caller owns the engine; the database is opened only by create() or open().
Engine* makeVilnorEngine(unsigned poolMiB) { return new VilnorEngine(poolMiB); }

}  // namespace oo7
