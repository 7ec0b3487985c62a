// The OO7 objects as an object engine's host decodes them (every field of
// an object read on each load), and the operations that follow references
// from object to object, shared by the engines that store objects under
// references (this engine and the key-value peer). A store gives: a load
// of each kind by reference, stores of atomic parts and assemblies, the
// removal of an object and of its index entries, and the document of a
// title.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "oo7.h"

namespace oo7 {

struct AtomicRec {
    int32_t id, buildDate, x, y, docId;
    std::string type;
    uint32_t partOf;
    std::vector<uint32_t> to, from;  // connections
};
struct ConnectionRec {
    std::string type;
    int32_t length;
    uint32_t from, to;  // atomic parts
};
struct CompositeRec {
    int32_t id, buildDate;
    std::string type;
    uint32_t document, root;
    std::vector<uint32_t> parts, usedIn;
};
struct DocumentRec {
    std::string title;
    int32_t id;
    std::string text;
    uint32_t part;
};
struct AssemblyRec {
    bool base;
    int32_t id, buildDate;
    std::string type;
    uint32_t super;
    std::vector<uint32_t> children;  // complex: assemblies; base: composite parts
};
// The module, the root object: besides its own fields it holds what a
// reopened database needs to find (its manual, design root and indices).
struct ModuleRec {
    int32_t id, buildDate;
    std::string type;
    uint32_t manual, designRoot;
    uint32_t indices[4];  // atomic id, atomic date, document title, document id
};

template <class Store>
class ObjectGraph {
public:
    explicit ObjectGraph(Store& s) : store(s) {}

    // T1 (mode -1), T2 (mode 0, 1, 2: see Engine::t2) and T6 (sparse).
    uint64_t traverse(uint32_t designRoot, int mode, bool sparse) {
        count = sum = 0;
        updateMode = mode;
        this->sparse = sparse;
        visitAssembly(designRoot);
        return fold(count, sum);
    }

    // Q5: base assemblies using a composite part younger than themselves.
    uint64_t singleLevelMake(uint32_t designRoot) {
        count = sum = 0;
        q5(designRoot);
        return fold(count, sum);
    }

    // Q6: assemblies with a composite part younger than themselves anywhere
    // below them.
    uint64_t allLevelMake(uint32_t designRoot) {
        count = sum = 0;
        q6(designRoot);
        return fold(count, sum);
    }

    // Q4: for each composite part id, its document by title, the part, and
    // the base assemblies that use it.
    uint64_t pathLookup(const std::vector<int32_t>& compositeIds) {
        count = sum = 0;
        DocumentRec doc;
        AssemblyRec base;
        for (int32_t id : compositeIds) {
            uint32_t d = store.findDocument(documentTitle(id));
            if (!d) continue;
            store.loadDocument(d, doc);
            store.loadComposite(doc.part, comp);
            for (uint32_t b : comp.usedIn) {
                store.loadAssembly(b, base);
                count++;
                sum += uint64_t(base.id);
            }
        }
        return fold(count, sum);
    }

    // The assembly at the end of path (child positions) from the root.
    uint32_t assemblyAt(uint32_t designRoot, const std::vector<uint32_t>& path) {
        uint32_t ref = designRoot;
        AssemblyRec a;
        for (uint32_t step : path) {
            store.loadAssembly(ref, a);
            ref = a.children.at(step);
        }
        return ref;
    }
    void addComponent(uint32_t base, uint32_t composite) {
        AssemblyRec a;
        store.loadAssembly(base, a);
        a.children.push_back(composite);
        store.storeAssembly(base, a);
    }

    // Deletes the extra composite parts [first, first + count) of d, found
    // by their documents' titles, with everything that is theirs; returns
    // what Engine::remove does.
    uint64_t removeComposites(const Design& d, uint32_t first, uint32_t count) {
        uint64_t gone = 0, ids = 0;
        DocumentRec doc;
        AssemblyRec base;
        for (uint32_t k = first; k < first + count; k++) {
            uint32_t docRef = store.findDocument(documentTitle(d.composites[d.libraryComposites + k].id));
            if (!docRef) benchThrow(std::string(store.name()) + ": inserted document not found");
            store.loadDocument(docRef, doc);
            uint32_t compRef = doc.part;
            store.loadComposite(compRef, comp);
            for (uint32_t p : comp.parts) {
                store.loadAtomic(p, part);
                for (uint32_t cn : part.to) {
                    store.destroy(cn);
                    gone++;
                }
                store.unindexAtomic(p, part);
                store.destroy(p);
                gone++;
            }
            for (uint32_t b : comp.usedIn) {
                store.loadAssembly(b, base);
                auto at = std::find(base.children.begin(), base.children.end(), compRef);
                if (at != base.children.end()) base.children.erase(at);
                store.storeAssembly(b, base);
            }
            store.unindexDocument(docRef, doc);
            store.destroy(docRef);
            store.destroy(compRef);
            gone += 2;
            ids += uint64_t(comp.id);
        }
        return fold(gone, ids);
    }

private:
    void visitAssembly(uint32_t ref) {
        AssemblyRec a;
        store.loadAssembly(ref, a);
        for (uint32_t c : a.children) {
            if (a.base) visitComposite(c);
            else visitAssembly(c);
        }
    }

    void visitComposite(uint32_t ref) {
        store.loadComposite(ref, comp);
        if (sparse) {
            store.loadAtomic(comp.root, part);
            count++;
            sum += uint64_t(part.id);
            return;
        }
        visited.clear();
        stack.assign(1, comp.root);
        uint32_t root = comp.root;
        while (!stack.empty()) {
            uint32_t p = stack.back();
            stack.pop_back();
            if (!visited.insert(p)) continue;
            store.loadAtomic(p, part);
            if (updateMode < 0) {
                count++;
                sum += uint64_t(part.id);
            } else if (updateMode > 0 || p == root) {
                for (int k = 0; k < (updateMode == 2 ? 4 : 1); k++) {
                    swapXY(part.x, part.y);
                    store.storeAtomic(p, part);
                    count++;
                    sum += uint64_t(part.id);
                }
            }
            for (uint32_t c : part.to) {
                store.loadConnection(c, conn);
                stack.push_back(conn.to);
            }
        }
    }

    void q5(uint32_t ref) {
        AssemblyRec a;
        store.loadAssembly(ref, a);
        if (!a.base) {
            for (uint32_t c : a.children) q5(c);
            return;
        }
        bool younger = false;
        for (uint32_t c : a.children) {
            store.loadComposite(c, comp);
            younger |= comp.buildDate > a.buildDate;
        }
        if (younger) {
            count++;
            sum += uint64_t(a.id);
        }
    }

    int32_t q6(uint32_t ref) {
        AssemblyRec a;
        store.loadAssembly(ref, a);
        int32_t latest = INT32_MIN;
        for (uint32_t c : a.children) {
            int32_t d;
            if (a.base) {
                store.loadComposite(c, comp);
                d = comp.buildDate;
            } else {
                d = q6(c);
            }
            if (d > latest) latest = d;
        }
        if (latest > a.buildDate) {
            count++;
            sum += uint64_t(a.id);
        }
        return latest;
    }

    Store& store;
    uint64_t count = 0, sum = 0;
    int updateMode = -1;
    bool sparse = false;
    CompositeRec comp;
    AtomicRec part;
    ConnectionRec conn;
    VisitedSet visited;
    std::vector<uint32_t> stack;
};

}  // namespace oo7
