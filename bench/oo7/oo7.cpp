/*
 * Generates the benchmark's design in memory and works out from it the answer each operation
 * should give. Everything is drawn from one seeded generator, so a configuration and seed always
 * yield the same objects, linked by their positions in the design's vectors. Engines store that
 * design, queryArgs draws the parameters of a run, and expected computes count and sum directly
 * from the vectors, combined by fold as in the engines. The library part comes first in each
 * vector and the composites kept for insertion follow, so the library counts separate the two.
 */
#include "oo7.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace oo7 {

uint64_t Random::next() {
    // The state moves on by a constant and the output is a mixed copy of it, so the sequence
    // depends on the seed alone. The unsigned arithmetic wraps by design.
    uint64_t x = (state += 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::string typeName(uint32_t type) {
    // Room for "type", ten digits and the terminator; type 7 gives "type007".
    char b[16];
    snprintf(b, sizeof b, "type%03u", type);
    return b;
}

std::string documentTitle(int32_t compositeId) {
    char b[40];
    // Zero padding gives ids of up to eight digits titles of equal length: id 12 becomes
    // "Composite Part 00000012". Ids are unique, so titles are too.
    snprintf(b, sizeof b, "Composite Part %08d", compositeId);
    return b;
}

namespace {

// Appends whole lines until size is reached, then cuts the excess. The manual's line has 37
// characters, so 1000 characters take 28 copies, or 1036, cut to 27 full lines and one character.
// The line must not be empty, or the loop would never end.
std::string repeatTo(const std::string& line, uint32_t size) {
    std::string s;
    s.reserve(size);
    while (s.size() < size) s += line;
    s.resize(size);
    return s;
}

// k must equal the number of composites already in the design, because parts refer to the new one
// as k and its id is k + 1. The order of the random draws is part of the result: moving one
// changes everything generated after it.
void makeComposite(Design& d, Random& r, uint32_t k) {
    const Config& c = d.config;
    Composite cp;
    cp.id = int32_t(k + 1);
    // About one composite in ten gets a date from 2000 to 2999 in place of the usual range. Q5 and
    // Q6 compare these dates with those of the assemblies above.
    cp.buildDate = r.below(10) == 0 ? r.between(2000, 2999) : r.between(minDate, maxDate);
    cp.type = r.below(10);
    uint32_t first = uint32_t(d.atomics.size());
    cp.root = first;
    for (uint32_t j = 0; j < c.atomicPerComposite; j++) {
        Atomic a;
        // An id is the index in d.atomics plus one, which lets expected find a part by id - 1.
        a.id = int32_t(first + j + 1);
        a.buildDate = r.between(minDate, maxDate);
        a.x = r.between(0, 99999);
        a.y = r.between(0, 99999);
        a.docId = cp.id;
        a.type = r.below(10);
        a.composite = k;
        d.atomics.push_back(a);
        cp.parts.push_back(first + j);
    }
    // The first connection of each part goes to the next one, so that every
    // part is reached from the root part; the others go anywhere in the graph.
    for (uint32_t j = 0; j < c.atomicPerComposite; j++) {
        for (uint32_t e = 0; e < c.connectionsPerAtomic; e++) {
            // With five parts the first connections form the ring 0, 1, 2, 3, 4 and back to 0. The
            // other targets are random and may repeat or point to the part itself.
            uint32_t target = e == 0 ? (j + 1) % c.atomicPerComposite : r.below(c.atomicPerComposite);
            // Targets are offset by first, so a connection never leaves its composite. Braces
            // evaluate their arguments from left to right, which fixes the order of the two draws.
            Connection cn{r.between(1, 99999), r.below(10), first + j, first + target};
            uint32_t ci = uint32_t(d.connections.size());
            d.connections.push_back(cn);
            d.atomics[cn.from].to.push_back(ci);
            d.atomics[cn.to].from.push_back(ci);
        }
    }
    d.composites.push_back(cp);
}

}  // namespace

std::string documentText(int32_t compositeId, uint32_t size) {
    char b[64];
    snprintf(b, sizeof b, "I am the documentation for composite part %08d.\n", compositeId);
    return repeatTo(b, size);
}

std::string manualText(uint32_t size) { return repeatTo("I am the manual for module 00000001.\n", size); }

Design generate(const Config& c, uint64_t seed) {
    // Two levels are the minimum because the root is created as a non-base assembly and needs a
    // base level below it.
    if (c.assemblyLevels < 2 || c.atomicPerComposite < 1 || c.atomicPerComposite > 100 || c.compositeParts < 1 ||
        c.connectionsPerAtomic < 1) {
        throw std::invalid_argument("bad OO7 configuration");
    }
    Design d;
    d.config = c;
    Random r(seed);
    for (uint32_t k = 0; k < c.compositeParts; k++) makeComposite(d, r, k);
    // Counted before the extra composites are made further down, so these mark where the library
    // ends.
    d.libraryComposites = c.compositeParts;
    d.libraryAtomics = uint32_t(d.atomics.size());
    d.libraryConnections = uint32_t(d.connections.size());

    // The assembly hierarchy, level by level from the root.
    std::vector<uint32_t> level{0};
    d.assemblies.push_back(Assembly{1, r.between(minDate, maxDate), r.below(10), false, -1, {}});
    // Counts down to 1, the base level. With three levels, lv 2 makes the middle assemblies and lv
    // 1 the base assemblies.
    for (uint32_t lv = c.assemblyLevels - 1; lv >= 1; lv--) {
        std::vector<uint32_t> next;
        for (uint32_t parent : level) {
            for (uint32_t k = 0; k < c.assembliesPerAssembly; k++) {
                uint32_t idx = uint32_t(d.assemblies.size());
                d.assemblies.push_back(
                    Assembly{int32_t(idx + 1), r.between(minDate, maxDate), r.below(10), lv == 1, int32_t(parent), {}});
                // Reached by index each time, since the push_back above may have moved the vector.
                d.assemblies[parent].children.push_back(idx);
                next.push_back(idx);
            }
        }
        level = next;
    }
    for (uint32_t b : level) {
        for (uint32_t k = 0; k < c.compositesPerBase; k++) {
            // Drawn with repetition: a base assembly can hold the same composite twice, and then
            // it also appears twice in that composite's usedIn. Traversals and Q4 count both.
            uint32_t comp = r.below(c.compositeParts);
            d.assemblies[b].children.push_back(comp);
            d.composites[comp].usedIn.push_back(b);
        }
    }

    // Two batches, for the cold and the hot run. They are drawn last, so the library does not
    // depend on insertedComposites, and their usedIn stays empty because the user is chosen in
    // insertTarget.
    for (uint32_t k = 0; k < 2 * c.insertedComposites; k++) {
        makeComposite(d, r, c.compositeParts + k);
        d.insertTarget.push_back(level[r.below(uint32_t(level.size()))]);
    }
    return d;
}

QueryArgs queryArgs(const Design& d, uint64_t seed) {
    Random r(seed);
    QueryArgs a;
    // Ids come from the library alone, so each lookup has a match. Repeats are possible and count
    // each time, in the engines and in expected.
    for (int i = 0; i < 10; i++) a.atomicIds.push_back(r.between(1, int32_t(d.libraryAtomics)));
    // Low stops nine short of maxDate, so the ten dates from low to low + 9 stay in range; Q3 does
    // the same with a hundred.
    a.q2Low = r.between(minDate, maxDate - 9);
    a.q2High = a.q2Low + 9;
    a.q3Low = r.between(minDate, maxDate - 99);
    a.q3High = a.q3Low + 99;
    for (int i = 0; i < 100; i++) a.compositeIds.push_back(r.between(1, int32_t(d.libraryComposites)));
    return a;
}

// Child positions from the root down to the assembly, empty for the root itself. It climbs through
// super, so each position goes in at the front. With three children per assembly, assembly 8 is
// second under assembly 2, which is second under the root: {1, 1}.
std::vector<uint32_t> pathTo(const Design& d, uint32_t assembly) {
    std::vector<uint32_t> path;
    for (uint32_t a = assembly; d.assemblies[a].super >= 0;) {
        const Assembly& parent = d.assemblies[size_t(d.assemblies[a].super)];
        auto at = std::find(parent.children.begin(), parent.children.end(), a);
        path.insert(path.begin(), uint32_t(at - parent.children.begin()));
        a = uint32_t(d.assemblies[a].super);
    }
    return path;
}

const char* opName(int op) {
    // Indexed by operation number, so the order must follow the op constants, as must that of the
    // keys in opKey.
    static const char* const names[opCount] = {"T1 traversal",
                                               "T6 sparse traversal",
                                               "Q1 exact lookups",
                                               "Q2 range 1 %",
                                               "Q3 range 10 %",
                                               "Q4 path lookup",
                                               "Q5 single-level make",
                                               "Q6 all-level make",
                                               "Q7 scan of atomic parts",
                                               "Q8 join",
                                               "T2a update roots",
                                               "T2b update all",
                                               "T2c update all x4",
                                               "insert 5 composites",
                                               "delete 5 composites"};
    return names[op];
}

const char* opKey(int op) {
    static const char* const keys[opCount] = {"t1", "t6", "q1",  "q2",  "q3",  "q4",     "q5",    "q6",
                                              "q7", "q8", "t2a", "t2b", "t2c", "insert", "delete"};
    return keys[op];
}

bool opUpdates(int op) { return op == opT2a || op == opT2b || op == opT2c || op == opInsert || op == opDelete; }

namespace {

// Count and id sum of the atomic parts reached from the root part of one
// composite part by following connections forward.
void reach(const Design& d, uint32_t comp, uint64_t& count, uint64_t& sum) {
    // Fresh for each call, because a composite used in several places is traversed again, and
    // counted again, at each of them.
    std::vector<bool> seen(d.atomics.size(), false);
    std::vector<uint32_t> stack{d.composites[comp].root};
    while (!stack.empty()) {
        uint32_t a = stack.back();
        stack.pop_back();
        // A part can be pushed by several connections before it is first popped, so the test
        // belongs here rather than at the push.
        if (seen[a]) continue;
        seen[a] = true;
        count++;
        sum += uint64_t(d.atomics[a].id);
        for (uint32_t cn : d.atomics[a].to) stack.push_back(d.connections[cn].to);
    }
}

// The latest date of a composite part under assembly a; counts the
// assemblies older than it into count and sum.
int32_t latestBelow(const Design& d, uint32_t a, uint64_t& count, uint64_t& sum) {
    const Assembly& as = d.assemblies[a];
    // Lowest possible start, so an assembly without children is never counted as older.
    int32_t latest = INT32_MIN;
    for (uint32_t c : as.children)
        latest = std::max(latest, as.base ? d.composites[c].buildDate : latestBelow(d, c, count, sum));
    // An assembly dated 1500 over composites of 1400 and 2100 is counted, and 2100 is passed up.
    // Its own date is not passed on: only composite dates make an assembly outdated.
    if (latest > as.buildDate) {
        count++;
        sum += uint64_t(as.id);
    }
    return latest;
}

}  // namespace

uint64_t expected(const Design& d, int op, const QueryArgs& a) {
    uint64_t count = 0, sum = 0;
    // Calls f for each use of a composite, not for each composite, as a traversal from the root
    // would meet them.
    auto eachVisit = [&](auto&& f) {
        for (const Assembly& as : d.assemblies)
            if (as.base)
                for (uint32_t c : as.children) f(c);
    };
    switch (op) {
        case opT1:
        case opT2b:
        case opT2c:
            eachVisit([&](uint32_t c) { reach(d, c, count, sum); });
            // T2c makes four updates to each part, so both totals are four times those of T2b.
            if (op == opT2c) {
                count *= 4;
                sum *= 4;
            }
            break;
        case opT6:
        case opT2a:
            eachVisit([&](uint32_t c) {
                count++;
                sum += uint64_t(d.atomics[d.composites[c].root].id);
            });
            break;
        case opQ1:
            for (int32_t id : a.atomicIds) {
                const Atomic& p = d.atomics[size_t(id - 1)];
                count++;
                sum += uint64_t(p.id) + uint64_t(p.buildDate) + uint64_t(p.x) + uint64_t(p.y);
            }
            break;
        case opQ2:
        case opQ3:
        case opQ7: {
            // Q7 is treated as a date range without limits, which lets all three share the loop.
            int32_t lo = op == opQ2 ? a.q2Low : op == opQ3 ? a.q3Low : INT32_MIN;
            int32_t hi = op == opQ2 ? a.q2High : op == opQ3 ? a.q3High : INT32_MAX;
            for (uint32_t i = 0; i < d.libraryAtomics; i++) {
                const Atomic& p = d.atomics[i];
                if (p.buildDate < lo || p.buildDate > hi) continue;
                count++;
                sum += uint64_t(p.id) + uint64_t(p.x) + uint64_t(p.y);
            }
            break;
        }
        case opQ4:
            for (int32_t id : a.compositeIds) {
                for (uint32_t b : d.composites[size_t(id - 1)].usedIn) {
                    count++;
                    sum += uint64_t(d.assemblies[b].id);
                }
            }
            break;
        case opQ5:
            for (const Assembly& as : d.assemblies) {
                if (!as.base) continue;
                bool younger = false;
                // Uses |= over all children, so an assembly is counted once however many of its
                // composites are younger.
                for (uint32_t c : as.children) younger |= d.composites[c].buildDate > as.buildDate;
                if (younger) {
                    count++;
                    sum += uint64_t(as.id);
                }
            }
            break;
        case opQ6:
            latestBelow(d, 0, count, sum);
            break;
        case opQ8:
            for (uint32_t i = 0; i < d.libraryAtomics; i++) {
                // Each part carries the id of its own composite's document, so every library part
                // finds a match.
                count++;
                sum += uint64_t(d.atomics[i].docId);
            }
            break;
        case opInsert:
        case opDelete: {
            const Config& c = d.config;
            uint32_t n = c.insertedComposites;
            // Insert and delete share one answer, as they handle the same objects. Two composites
            // of five parts with three connections each give 2 * (2 + 5 + 15) = 44.
            count = uint64_t(n) * (2 + c.atomicPerComposite + uint64_t(c.atomicPerComposite) * c.connectionsPerAtomic);
            // With 20 library composites and n = 2, batch 1 covers indices 22 and 23, whose ids
            // are 23 and 24.
            for (uint32_t k = 0; k < n; k++) sum += uint64_t(d.composites[d.libraryComposites + a.batch * n + k].id);
            break;
        }
    }
    return fold(count, sum);
}

}  // namespace oo7
