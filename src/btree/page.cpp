#include "btree/page.h"

#include <algorithm>

void dbTreeDamaged(dbDatabase* db) { db->throwError(dbFileError, "B-tree page is damaged"); }

void dbThrowTextDamage() { throw dbTextDamage{}; }

int dbStringPage::checkedForChange(dbDatabase* db, const byte* p, bool internal) {
    const int n = checkedCount(db, p, internal);
    if (textsState(p, n) != textsSound) dbTreeDamaged(db);
    return n;
}

int dbStringPage::textsState(const byte* p, int n) {
    const uint32_t bottom = uint32_t(dbPageAreaSize - size(p));
    const dbStrEntry* e = entries(p);
    uint32_t sum = 0;
    bool sound = true;
    for (int i = 0; i < n; i++) {
        if (uint32_t(e[i].offset) + e[i].length > uint32_t(dbPageAreaSize)) return textsOutside;
        sound &= e[i].offset >= bottom && e[i].length <= dbMaxKeyLength;
        sum += e[i].length;
    }
    return sound && sum == uint32_t(size(p)) ? textsSound : textsInside;
}

int dbStringPage::fillResult(const byte* p) {
    return size(p) + 8 * count(p) + 8 < dbUnderflowLimit ? dbTreeUnderflow : dbTreeDone;
}

int dbStringPage::lowerBound(const byte* p, int n, const byte* key, size_t len, bool strict) {
    // Each probe reads an entry and then its text, and the probes depend on
    // each other: fetching the page at once lets the cache misses of a page
    // read from memory overlap instead of following one another. Only the
    // entries and the text block are fetched, the lines a probe can read:
    // on a page already in cache each prefetch still costs its issue.
    const size_t entryEnd = 8 + 8 * size_t(n + 1);
    const int sz = size(p);
    const size_t textStart = sz >= 0 && sz <= dbPageAreaSize ? size_t(8 + dbPageAreaSize - sz) & ~size_t(63) : 0;
    for (size_t at = 0; at < entryEnd && at < textStart; at += 64) __builtin_prefetch(p + at);
    for (size_t at = textStart; at < dbPageSize; at += 64) __builtin_prefetch(p + at);
    int l = 0, r = n;
    while (l < r) {
        int m = (l + r) >> 1;
        int c = compare(p, m, key, len);
        if (strict ? c <= 0 : c < 0) l = m + 1;
        else r = m;
    }
    return r;
}

void dbStringPage::insertEntry(byte* p, int pos, oid_t oid, const byte* txt, size_t len, bool internal) {
    int n = usedEntries(p, internal);
    dbStrEntry* e = entries(p);
    std::memmove(e + pos + 1, e + pos, size_t(n - pos) * sizeof(dbStrEntry));
    size(p) += int32_t(len);
    uint16_t offs = uint16_t(dbPageAreaSize - size(p));
    std::memcpy(p + 8 + offs, txt, len);
    e[pos] = dbStrEntry{oid, uint16_t(len), offs};
    count(p) += 1;
}

void dbStringPage::copyEntries(byte* dst, int pos, const byte* src, int from, int n, bool internal) {
    if (n <= 0) return;
    int used = usedEntries(dst, internal);
    dbStrEntry* e = entries(dst);
    std::memmove(e + pos + n, e + pos, size_t(used - pos) * sizeof(dbStrEntry));
    const dbStrEntry* s = entries(src) + from;
    int32_t sz = size(dst);
    for (int j = 0; j < n; j++) {
        sz += s[j].length;
        uint16_t offs = uint16_t(dbPageAreaSize - sz);
        std::memcpy(dst + 8 + offs, src + 8 + s[j].offset, s[j].length);
        e[pos + j] = dbStrEntry{s[j].oid, s[j].length, offs};
    }
    size(dst) = sz;
    count(dst) += n;
}

int dbStringPage::removeEntry(byte* p, int i, bool internal) {
    dbStrEntry* e = entries(p);
    const uint32_t len = e[i].length;
    const uint32_t offs = e[i].offset;
    const uint32_t bottom = uint32_t(dbPageAreaSize - size(p));
    // Texts below the removed one move up to close the gap.
    std::memmove(p + 8 + bottom + len, p + 8 + bottom, offs - bottom);
    int n = usedEntries(p, internal);
    std::memmove(e + i, e + i + 1, size_t(n - i - 1) * sizeof(dbStrEntry));
    count(p) -= 1;
    size(p) -= int32_t(len);
    if (len != 0) {
        for (int j = 0, m = count(p); j < m; j++) {
            // An empty text at the removed one's offset was placed after it,
            // below it in the block, so it moves too.
            if (e[j].offset < offs || (e[j].length == 0 && e[j].offset == offs))
                e[j].offset = uint16_t(e[j].offset + len);
        }
    }
    return fillResult(p);
}

void dbStringPage::compact(byte* p, int k, bool internal) {
    dbStrEntry* e = entries(p);
    if (k > 0) {
        int n = usedEntries(p, internal);
        std::memmove(e, e + k, size_t(n - k) * sizeof(dbStrEntry));
        count(p) -= k;
    } else if (k < 0) {
        count(p) += k;
    }
    int n = count(p);
    // Walk the kept texts from the top of the block down, each moving up
    // to lie directly below the previous one.
    uint16_t order[maxEntries];
    for (int j = 0; j < n; j++) order[j] = uint16_t(j);
    std::sort(order, order + n, [e](uint16_t a, uint16_t b) {
        uint32_t ea = uint32_t(e[a].offset) + e[a].length, eb = uint32_t(e[b].offset) + e[b].length;
        if (ea != eb) return ea > eb;
        return e[a].offset > e[b].offset;
    });
    uint32_t top = dbPageAreaSize;
    for (int j = 0; j < n; j++) {
        dbStrEntry& x = e[order[j]];
        uint32_t to = top - x.length;
        if (to != x.offset) {
            std::memmove(p + 8 + to, p + 8 + x.offset, x.length);
            x.offset = uint16_t(to);
        }
        top = to;
    }
    size(p) = int32_t(dbPageAreaSize - top);
}
