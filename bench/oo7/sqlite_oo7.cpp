// OO7 on SQLite: a relational schema (a table per kind, the sets as
// foreign keys or a link table, indices on what the operations search),
// prepared statements, WAL with synchronous=FULL and a 64 MiB cache; each
// operation in one transaction. Traversals step from row to row with one
// prepared query per hop, as a host over a relational store does; the
// queries that SQL states well are single statements.
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sqlite3.h>

#include "harness.h"
#include "oo7.h"
#include "sqlitekit.h"

namespace oo7 {
namespace {

using benchsql::Statement;

// Run in this order by create(), so each index follows its table. base_comp has no key of its own:
// a base assembly that uses one composite part twice holds two equal rows, which keeps the bag. An
// INTEGER PRIMARY KEY is SQLite's rowid, so lookups by id need no further index, and UNIQUE on the
// document title brings the index that Q4 and remove() search.
const char* const schema[] = {
    "CREATE TABLE module(id INTEGER PRIMARY KEY, type TEXT, build_date INT, design_root INT)",
    "CREATE TABLE manual(id INTEGER PRIMARY KEY, title TEXT, text TEXT, module INT)",
    "CREATE TABLE assembly(id INTEGER PRIMARY KEY, kind INT, type TEXT, build_date INT, super INT)",
    "CREATE INDEX assembly_super ON assembly(super)",
    "CREATE TABLE base_comp(base INT, comp INT)",
    "CREATE INDEX base_comp_base ON base_comp(base)",
    "CREATE INDEX base_comp_comp ON base_comp(comp)",
    "CREATE TABLE composite_part(id INTEGER PRIMARY KEY, type TEXT, build_date INT, doc INT, root_part INT)",
    "CREATE TABLE document(id INTEGER PRIMARY KEY, title TEXT UNIQUE, text TEXT, part INT)",
    "CREATE TABLE atomic_part(id INTEGER PRIMARY KEY, type TEXT, build_date INT, x INT, y INT, doc_id INT, part_of "
    "INT)",
    "CREATE INDEX atomic_date ON atomic_part(build_date)",
    "CREATE INDEX atomic_part_of ON atomic_part(part_of)",
    "CREATE TABLE connection(id INTEGER PRIMARY KEY, type TEXT, length INT, from_part INT, to_part INT)",
    "CREATE INDEX connection_from ON connection(from_part)",
};

// Holds one connection and the statements prepared on it. Operations fetch statements through st()
// and run between BEGIN and COMMIT, the read-only ones through reading(). Nothing about the design
// is kept between calls: each operation starts from the module row or from an indexed column.
class SqliteEngine : public Engine {
public:
    ~SqliteEngine() override { close(); }
    const char* name() const override { return "sqlite"; }

    // Needs a directory without a database: the CREATE statements have no IF NOT EXISTS, so SQLite
    // rejects them where the tables are already there. sqlite3_open makes the file when it is
    // absent.
    void create(const std::string& dir) override {
        open(dir);
        for (const char* s : schema) exec(s);
    }
    // Shared by create() and by reopening, because synchronous and cache_size belong to the
    // connection and not to the file. The close() first keeps an earlier handle from being
    // overwritten.
    void open(const std::string& dir) override {
        close();
        std::string path = dir + "/oo7.sqlite";
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) benchThrow("sqlite: cannot open " + path);
        exec("PRAGMA journal_mode=WAL");
        // In WAL mode FULL syncs the log at every commit, so the timed commits include that cost.
        exec("PRAGMA synchronous=FULL");
        // A negative cache_size counts KiB, not pages: 65536 KiB are 64 MiB whatever the page
        // size.
        exec("PRAGMA cache_size=-65536");
    }
    void close() override {
        // Must come before sqlite3_close, which answers SQLITE_BUSY and leaves the connection open
        // while prepared statements remain. It also keeps a later connection from finding
        // statements made for this one. With an empty map and a null db the whole call does
        // nothing, so the destructor may follow an explicit close().
        statements.clear();
        if (db) sqlite3_close(db);
        db = nullptr;
    }
    // SQLite names the log and its shared-memory index by adding -wal and -shm to the database
    // name. Both can be absent after the last connection has closed, so a name listed here need
    // not exist.
    std::vector<std::string> files(const std::string& dir) const override {
        return {dir + "/oo7.sqlite", dir + "/oo7.sqlite-wal", dir + "/oo7.sqlite-shm"};
    }

    // Loads the library in one transaction. Only composites below libraryComposites are written;
    // those after them wait for insert().
    void build(const Design& d) override {
        exec("BEGIN");
        for (uint32_t c = 0; c < d.libraryComposites; c++) insertComposite(d, c);
        Statement& as = st("INSERT INTO assembly VALUES(?,?,?,?,?)");
        Statement& bc = st("INSERT INTO base_comp VALUES(?,?)");
        for (const Assembly& a : d.assemblies) {
            as.bind(1, a.id).bind(2, a.base).bind(3, typeName(a.type)).bind(4, a.buildDate);
            // The root has super -1 and is stored with NULL. Q6 recognises it by that, and a
            // search on super=? never matches it. Bindings outlive a reset, so parameter 5 has to
            // be set again for each row.
            if (a.super < 0) sqlite3_bind_null(as.get(), 5);
            else as.bind(5, d.assemblies[size_t(a.super)].id);
            as.run();
            // A complex assembly needs no link rows, as each child names it in super. A base
            // assembly gets one base_comp row per entry in children, duplicates included.
            if (!a.base) continue;
            for (uint32_t c : a.children) bc.bind(1, a.id).bind(2, d.composites[c].id).run();
        }
        st("INSERT INTO manual VALUES(?,?,?,?)")
            .bind(1, moduleId)
            .bind(2, std::string(manualTitle()))
            .bind(3, manualText(d.config.manualSize))
            .bind(4, moduleId)
            .run();
        // The design_root written here is where designRoot() starts each traversal and each
        // insert.
        st("INSERT INTO module VALUES(?,?,?,?)")
            .bind(1, moduleId)
            .bind(2, typeName(0))
            .bind(3, minDate)
            .bind(4, d.assemblies[0].id)
            .run();
        exec("COMMIT");
    }

    uint64_t t1() override {
        return reading([&] { return traverse(-1, false); });
    }
    uint64_t t6() override {
        return reading([&] { return traverse(-1, true); });
    }
    // All updates share one commit. The answer counts updates, not parts visited: mode 0 gives one
    // per visit to a composite part, mode 1 one per atomic part reached and mode 2 four.
    uint64_t t2(int mode) override {
        exec("BEGIN");
        uint64_t r = traverse(mode, false);
        exec("COMMIT");
        return r;
    }
    uint64_t q1(const std::vector<int32_t>& ids) override {
        return reading([&] {
            uint64_t count = 0, sum = 0;
            Statement& s = st("SELECT id, build_date, x, y FROM atomic_part WHERE id=?");
            // An id that is not stored adds nothing, and an id listed twice is counted twice.
            for (int32_t id : ids) {
                s.bind(1, id);
                while (s.step()) {
                    count++;
                    sum += uint64_t(s.integer(0) + s.integer(1) + s.integer(2) + s.integer(3));
                }
            }
            return fold(count, sum);
        });
    }
    // BETWEEN includes both ends: 1000 to 1009 covers ten of the thousand atomic part dates. The
    // atomic_date index finds the rows, and their order does not matter to a count and a sum.
    uint64_t qDateRange(int32_t low, int32_t high) override {
        return reading([&] {
            uint64_t count = 0, sum = 0;
            Statement& s = st("SELECT id, x, y FROM atomic_part WHERE build_date BETWEEN ? AND ?");
            s.bind(1, low).bind(2, high);
            while (s.step()) {
                count++;
                sum += uint64_t(s.integer(0) + s.integer(1) + s.integer(2));
            }
            return fold(count, sum);
        });
    }
    // The join gives one row per use of the composite part, not per base assembly. If base 12 uses
    // the part twice, the title adds 2 to the count and 24 to the sum.
    uint64_t q4(const std::vector<int32_t>& compositeIds) override {
        return reading([&] {
            uint64_t count = 0, sum = 0;
            Statement& s = st(
                "SELECT a.id FROM document d JOIN base_comp bc ON bc.comp = d.part JOIN assembly a ON a.id = bc.base "
                "WHERE d.title = ?");
            for (int32_t id : compositeIds) {
                s.bind(1, documentTitle(id));
                while (s.step()) {
                    count++;
                    sum += uint64_t(s.integer(0));
                }
            }
            return fold(count, sum);
        });
    }
    // EXISTS counts a base assembly once however many of its composite parts are younger; a plain
    // join would count it once per such part. Kind is 1 for base assemblies because build() binds
    // the base flag there.
    uint64_t q5() override {
        return reading([&] {
            Statement& s =
                st("SELECT COUNT(*), SUM(b.id) FROM assembly b WHERE b.kind = 1 AND EXISTS (SELECT 1 FROM base_comp bc "
                   "JOIN composite_part c ON c.id = bc.comp WHERE bc.base = b.id AND c.build_date > b.build_date)");
            if (!s.step()) benchThrow("sqlite: Q5 gave no row");
            uint64_t r = fold(uint64_t(s.integer(0)), uint64_t(s.integer(1)));
            // The single aggregate row has been read but the statement has not run to its end.
            // Left so, it would hold its read snapshot past the COMMIT in reading().
            s.reset();
            return r;
        });
    }
    uint64_t q6() override {
        return reading([&] {
            // The latest composite date of each base assembly, then up the
            // hierarchy from the assemblies' parent links.
            std::map<int64_t, int64_t> latest;
            // One row per base assembly with at least one composite part; a base assembly without
            // any stays absent from the map.
            Statement& b = st(
                "SELECT bc.base, MAX(c.build_date) FROM base_comp bc JOIN composite_part c ON c.id = bc.comp GROUP BY "
                "bc.base");
            while (b.step()) latest[b.integer(0)] = b.integer(1);
            struct Node {
                int64_t date;
                std::vector<int64_t> children;
            };
            std::map<int64_t, Node> nodes;
            int64_t root = 0;
            Statement& a = st("SELECT id, build_date, super FROM assembly");
            while (a.step()) {
                // The subscript makes a node at the first mention of an id, as a child's parent or
                // as a row of its own, so the scan may deliver assemblies in any order.
                nodes[a.integer(0)].date = a.integer(1);
                if (sqlite3_column_type(a.get(), 2) == SQLITE_NULL) root = a.integer(0);
                else nodes[a.integer(2)].children.push_back(a.integer(0));
            }
            uint64_t count = 0, sum = 0;
            // Returns the latest composite date anywhere below an assembly and counts the assembly
            // if its own date is earlier. Take a base dated 1500 over composites of 1400 and 1700:
            // l is 1700, so the base counts. Its parent, dated 1800, receives 1700 and does not.
            std::function<int64_t(int64_t)> visit = [&](int64_t id) {
                // The reference stays good through the recursion, since inserting into a std::map
                // never moves existing nodes.
                const Node& n = nodes[id];
                // With nothing below, l keeps this minimum: the assembly is not counted and does
                // not affect its parent's maximum.
                int64_t l = INT64_MIN;
                auto it = latest.find(id);
                if (it != latest.end()) l = it->second;
                for (int64_t c : n.children) l = std::max(l, visit(c));
                if (l > n.date) {
                    count++;
                    sum += uint64_t(id);
                }
                return l;
            };
            visit(root);
            return fold(count, sum);
        });
    }
    uint64_t q7() override {
        return reading([&] {
            uint64_t count = 0, sum = 0;
            Statement& s = st("SELECT id, x, y FROM atomic_part");
            while (s.step()) {
                count++;
                sum += uint64_t(s.integer(0) + s.integer(1) + s.integer(2));
            }
            return fold(count, sum);
        });
    }
    uint64_t q8() override {
        return reading([&] {
            // The inner join drops atomic parts whose doc_id matches no document. Twenty parts
            // that share document 5 add 20 to the count and 100 to the sum.
            Statement& s = st("SELECT COUNT(*), SUM(d.id) FROM atomic_part a JOIN document d ON d.id = a.doc_id");
            if (!s.step()) benchThrow("sqlite: Q8 gave no row");
            uint64_t r = fold(uint64_t(s.integer(0)), uint64_t(s.integer(1)));
            s.reset();
            return r;
        });
    }

    uint64_t insert(const Design& d, uint32_t first, uint32_t count) override {
        exec("BEGIN");
        uint64_t made = 0, sum = 0;
        // pathTo() gives positions, which mean something only in a fixed order; without ORDER BY
        // SQLite may return the children in any order.
        Statement& children = st("SELECT id FROM assembly WHERE super=? ORDER BY id");
        for (uint32_t k = first; k < first + count; k++) {
            // The extra composites follow the library's: with 500 in the library, k = 5 is
            // composite 505.
            uint32_t c = d.libraryComposites + k;
            int64_t base = designRoot();
            for (uint32_t step : pathTo(d, d.insertTarget[k])) {
                std::vector<int64_t> ids;
                children.bind(1, base);
                while (children.step()) ids.push_back(children.integer(0));
                // at() throws when the stored hierarchy has fewer children than the path asks for,
                // so the part is not attached to a wrong assembly.
                base = ids.at(step);
            }
            insertComposite(d, c);
            st("INSERT INTO base_comp VALUES(?,?)").bind(1, base).bind(2, d.composites[c].id).run();
            const Composite& cp = d.composites[c];
            // The 2 stands for the composite part and its document. With 20 atomic parts of 3
            // connections each, one composite makes 2 + 20 + 60 = 82 objects; the base_comp row is
            // a link and is not counted.
            made += 2 + cp.parts.size();
            for (uint32_t p : cp.parts) made += d.atomics[p].to.size();
            sum += uint64_t(cp.id);
        }
        exec("COMMIT");
        return fold(made, sum);
    }

    uint64_t remove(const Design& d, uint32_t first, uint32_t count) override {
        exec("BEGIN");
        uint64_t gone = 0, sum = 0;
        Statement& find = st("SELECT id, part FROM document WHERE title=?");
        for (uint32_t k = first; k < first + count; k++) {
            find.bind(1, documentTitle(d.composites[d.libraryComposites + k].id));
            if (!find.step()) benchThrow("sqlite: inserted document not found");
            // Both columns are read before the reset, after which the row is no longer available.
            int64_t doc = find.integer(0), comp = find.integer(1);
            find.reset();
            // Connections go first, because the subquery finds them through atomic_part rows that
            // the next statement deletes. Searching by from_part is enough, as insertComposite()
            // writes each connection from its starting part.
            st("DELETE FROM connection WHERE from_part IN (SELECT id FROM atomic_part WHERE part_of=?)")
                .bind(1, comp)
                .run();
            // sqlite3_changes reports only the latest completed statement, so it is read right
            // after each DELETE that counts. The base_comp delete is left out, in step with the
            // total insert() returns.
            gone += uint64_t(sqlite3_changes(db));
            st("DELETE FROM atomic_part WHERE part_of=?").bind(1, comp).run();
            gone += uint64_t(sqlite3_changes(db));
            st("DELETE FROM base_comp WHERE comp=?").bind(1, comp).run();
            st("DELETE FROM document WHERE id=?").bind(1, doc).run();
            gone += uint64_t(sqlite3_changes(db));
            st("DELETE FROM composite_part WHERE id=?").bind(1, comp).run();
            gone += uint64_t(sqlite3_changes(db));
            sum += uint64_t(comp);
        }
        exec("COMMIT");
        return fold(gone, sum);
    }

private:
    // Prepares a statement at first use and hands it back reset. The key is the address of the
    // text, so callers pass string literals, which live as long as the map needs them. Asking
    // again for the same SQL returns the same object and ends any scan running on it.
    Statement& st(const char* sql) {
        auto it = statements.find(sql);
        if (it == statements.end()) it = statements.emplace(sql, std::make_unique<Statement>(db, sql)).first;
        it->second->reset();
        return *it->second;
    }
    void exec(const char* sql) { benchsql::exec(db, sql); }
    // Runs a query inside one transaction, so that an operation of many statements reads a single
    // snapshot and does not open and close a read transaction for each of them.
    template <class F>
    uint64_t reading(F&& f) {
        exec("BEGIN");
        uint64_t r = f();
        exec("COMMIT");
        return r;
    }

    int64_t designRoot() {
        Statement& s = st("SELECT design_root FROM module WHERE id=?");
        s.bind(1, moduleId);
        if (!s.step()) benchThrow("sqlite: no module");
        int64_t r = s.integer(0);
        s.reset();
        return r;
    }

    // T1 (mode -1), T2 (0, 1, 2) and T6 (sparse) from the design root.
    uint64_t traverse(int mode, bool sparse) {
        uint64_t count = 0, sum = 0;
        // Each text differs, so these are six separate statements and one can be stepped without
        // disturbing another.
        Statement& sub = st("SELECT id, kind FROM assembly WHERE super=?");
        Statement& comps = st("SELECT comp FROM base_comp WHERE base=?");
        Statement& root = st("SELECT root_part FROM composite_part WHERE id=?");
        Statement& part = st("SELECT id, type, build_date, x, y, doc_id, part_of FROM atomic_part WHERE id=?");
        Statement& next = st("SELECT to_part FROM connection WHERE from_part=?");
        Statement& update = st("UPDATE atomic_part SET x=?, y=? WHERE id=?");
        VisitedSet visited;
        std::vector<int64_t> stack;
        std::string type;
        // The children are gathered into below before any of them is visited: the recursion binds
        // the same sub and comps statements again, which would end a scan still in progress. A
        // composite part used by several base assemblies, or twice by one, is walked again each
        // time.
        std::function<void(int64_t, bool)> assembly = [&](int64_t id, bool base) {
            std::vector<std::pair<int64_t, bool>> below;
            if (base) {
                comps.bind(1, id);
                while (comps.step()) below.push_back({comps.integer(0), false});
            } else {
                sub.bind(1, id);
                while (sub.step()) below.push_back({sub.integer(0), sub.integer(1) != 0});
            }
            for (auto [child, childBase] : below) {
                if (!base) {
                    assembly(child, childBase);
                    continue;
                }
                root.bind(1, child);
                if (!root.step()) benchThrow("sqlite: composite part missing");
                int64_t r = root.integer(0);
                root.reset();
                visited.clear();
                stack.assign(1, r);
                while (!stack.empty()) {
                    int64_t p = stack.back();
                    stack.pop_back();
                    // A part can be pushed by several neighbours before it is popped, so the test
                    // belongs here and not at the push. The set marks free slots with 0, so part
                    // ids must not be 0.
                    if (!visited.insert(uint64_t(p))) continue;
                    part.bind(1, p);
                    if (!part.step()) benchThrow("sqlite: atomic part missing");
                    int32_t pid = int32_t(part.integer(0));
                    type = part.text(1);
                    int32_t x = int32_t(part.integer(3)), y = int32_t(part.integer(4));
                    // Ends the query on this row before the UPDATE below touches the same table;
                    // what is needed later has been copied out.
                    part.reset();
                    if (sparse) {
                        count++;
                        sum += uint64_t(pid);
                        // The first part popped is the root part, so T6 reads exactly one atomic
                        // part per composite.
                        break;
                    }
                    if (mode < 0) {
                        count++;
                        sum += uint64_t(pid);
                    } else if (mode > 0 || p == r) {
                        // Each swap is its own UPDATE. In mode 2, x = 3 and y = 8 go to 8,3 and
                        // back twice, ending as they began; one swap leaves them exchanged, but x
                        // + y and so the query sums stay the same.
                        for (int k = 0; k < (mode == 2 ? 4 : 1); k++) {
                            swapXY(x, y);
                            update.bind(1, x).bind(2, y).bind(3, p).run();
                            count++;
                            sum += uint64_t(pid);
                        }
                    }
                    // Reached in every mode: mode 0 updates only the root part but still walks the
                    // whole graph.
                    next.bind(1, p);
                    while (next.step()) stack.push_back(next.integer(0));
                }
            }
        };
        assembly(designRoot(), false);
        return fold(count, sum);
    }

    // Writes one composite part with all it owns, inside the caller's transaction. The base_comp
    // rows are left to the callers, because build() takes them from the assemblies and insert()
    // from the path it followed.
    void insertComposite(const Design& d, uint32_t c) {
        const Composite& cp = d.composites[c];
        Statement& ap = st("INSERT INTO atomic_part VALUES(?,?,?,?,?,?,?)");
        Statement& cn = st("INSERT INTO connection VALUES(?,?,?,?,?)");
        for (uint32_t a : cp.parts) {
            const Atomic& p = d.atomics[a];
            ap.bind(1, p.id).bind(2, typeName(p.type)).bind(3, p.buildDate).bind(4, p.x).bind(5, p.y);
            ap.bind(6, p.docId).bind(7, cp.id).run();
            for (uint32_t k : p.to) {
                const Connection& x = d.connections[k];
                // The key is the connection's index in the design plus one, so keys start at 1,
                // and the inserted connections, which follow the library's, cannot collide with
                // them.
                cn.bind(1, int64_t(k) + 1).bind(2, typeName(x.type)).bind(3, x.length);
                cn.bind(4, d.atomics[x.from].id).bind(5, d.atomics[x.to].id).run();
            }
        }
        // The document takes the id of its composite part, which is why the composite row below
        // can give cp.id as its doc.
        st("INSERT INTO document VALUES(?,?,?,?)")
            .bind(1, cp.id)
            .bind(2, documentTitle(cp.id))
            .bind(3, documentText(cp.id, d.config.documentSize))
            .bind(4, cp.id)
            .run();
        st("INSERT INTO composite_part VALUES(?,?,?,?,?)")
            .bind(1, cp.id)
            .bind(2, typeName(cp.type))
            .bind(3, cp.buildDate)
            .bind(4, cp.id)
            .bind(5, d.atomics[cp.root].id)
            .run();
    }

    sqlite3* db = nullptr;
    std::map<const char*, std::unique_ptr<Statement>> statements;
};

}  // namespace

// The caller owns the engine and deletes it through the virtual destructor of Engine.
Engine* makeSqliteEngine() { return new SqliteEngine; }

}  // namespace oo7
