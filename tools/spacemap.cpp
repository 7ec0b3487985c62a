// vilnor stat --svg: the used space as a grid of cells in file order, each
// coloured by what most of its bytes hold, with the totals as the legend.
#include "spacemap.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "model.h"
#include "svg.h"

namespace {

// Adds up, for each fixed-size cell of the used space, how many bytes each kind holds, then draws
// the cells as coloured squares with a legend. drawSpaceMap feeds byte ranges into SpaceCells: the
// first page, the index copies, the bitmap pages, what the object index points to, and the free
// runs of the bitmap. fillOther must come last, because it takes whatever is still unclaimed as
// allocated space of no known kind. The kinds double as array indexes into the cells, the totals
// and the styles, so their order matters in all three.
enum SpaceKind { header, records, descriptors, indexRecords, btreePages, bitmap, indexCopies, other, freeSpace, kinds };

struct KindStyle {
    const char* name;
    const char* colour;
};
// Indexed by SpaceKind, so the rows must keep the order of the enum.
constexpr KindStyle styles[kinds] = {
    {"header", "#444444"},        {"records", "#4e79a7"},         {"descriptors", "#76b7b2"},
    {"index records", "#b07aa1"}, {"B-tree pages", "#f28e2b"},    {"bitmap", "#e15759"},
    {"index copies", "#edc948"},  {"other allocated", "#9c755f"}, {"free", "#dddddd"},
};

constexpr unsigned columns = 128;
constexpr unsigned maxCells = 64 * columns;
// The smallest cell, and the step by which cells grow. A size just under 4 MiB still gives
// 512-byte cells, 8192 of them; at exactly 4 MiB the division yields 1, one is added, and 4096
// cells of 1024 bytes result.
constexpr uint64_t cellUnit = 512;

// Bytes of each kind in each cell of cellBytes bytes.
class SpaceCells {
public:
    // Cells of a whole number of 512-byte units, at most maxCells of them.
    explicit SpaceCells(uint64_t size)
        : size_(size),
          cellBytes_((size / maxCells / cellUnit + 1) * cellUnit),
          cells_((size + cellBytes_ - 1) / cellBytes_) {}

    // Splits a range at the cell borders. With 512-byte cells, 100 bytes at position 500 give 12
    // to cell 0 and 88 to cell 1. What lies past the used size is cut off, so the cell index stays
    // within the vector.
    void add(uint64_t pos, uint64_t len, SpaceKind k) {
        uint64_t end = std::min(pos + len, size_);
        while (pos < end) {
            uint64_t cell = pos / cellBytes_, cellEnd = std::min(end, (cell + 1) * cellBytes_);
            cells_[cell][k] += cellEnd - pos;
            pos = cellEnd;
        }
    }
    // What no kind claims of a cell's bytes is allocated space nothing names.
    void fillOther() {
        for (size_t c = 0; c < cells_.size(); c++) {
            uint64_t named = 0;
            for (uint64_t b : cells_[c]) named += b;
            // The last cell may be short: 1300 bytes in cells of 512 leave 276 for the third.
            uint64_t bytes = std::min(cellBytes_, size_ - c * cellBytes_);
            // The test keeps the unsigned subtraction from wrapping when overlapping ranges claim
            // more bytes than the cell has.
            if (named < bytes) cells_[c][other] += bytes - named;
        }
    }

    uint64_t size() const { return size_; }
    uint64_t cellBytes() const { return cellBytes_; }
    const std::vector<std::array<uint64_t, kinds>>& cells() const { return cells_; }

private:
    uint64_t size_, cellBytes_;
    std::vector<std::array<uint64_t, kinds>> cells_;
};

// Rounds up to whole allocation quanta: one byte more than a quantum counts as two quanta, and 0
// stays 0.
uint64_t quantaBytes(uint64_t size) {
    return (size + dbAllocationQuantum - 1) / dbAllocationQuantum * dbAllocationQuantum;
}

void addObjects(dbDatabase& db, SpaceCells& cells) {
    for (oid_t oid = dbFirstUserId; oid < db.workingIndexUsed(); oid++) {
        offs_t entry;
        EntryKind kind = entryKind(db, oid, entry);
        if (kind == EntryKind::page) {
            cells.add(dbIndexEntry{entry}.page(), dbPageSize, btreePages);
        } else if (kind == EntryKind::record) {
            dbObjectHeader h = db.getObjectHeader(oid);
            // Descriptors and index records are stored like other records and are told apart only
            // by the marker in the class field of their header.
            SpaceKind k = h.classOid == dbClassDescriptorMarker ? descriptors
                          : h.classOid == dbIndexRecordMarker   ? indexRecords
                                                                : records;
            // The bitmap accounts for whole quanta, so the rounded size is counted; the tail of a
            // record would otherwise show up as other allocated space.
            cells.add(dbIndexEntry{entry}.pos(), quantaBytes(h.size), k);
        }
    }
}

// Free quanta from the bitmap, a run at a time.
void addFree(dbDatabase& db, SpaceCells& cells) {
    const dbRoot& w = db.workingRoot();
    // The run is kept outside the page loop, so free space that goes on into the next bitmap page
    // is still added as one range.
    uint64_t quanta = w.size / dbAllocationQuantum, runStart = 0, run = 0;
    for (oid_t p = dbBitmapId; p < w.bitmapEnd; p++) {
        dbPageGuard guard = db.readPage(db.getPos(p) & ~offs_t(dbPageSize - 1));
        const byte* page = guard.get();
        uint64_t base = uint64_t(p - dbBitmapId) * dbQuantaPerBitmapPage;
        // The second test ignores the bits of the last bitmap page that lie beyond the used space.
        for (uint64_t q = 0; q < dbQuantaPerBitmapPage && base + q < quanta; q++) {
            // A set bit means allocated, lowest bit first: quantum 10 of a page is bit 2 of byte
            // 1.
            if (page[q / 8] & (1u << (q % 8))) {
                if (run) cells.add(runStart * dbAllocationQuantum, run * dbAllocationQuantum, freeSpace);
                run = 0;
            } else if (run++ == 0) {
                runStart = base + q;
            }
        }
    }
    // A run that reaches the end of the used space meets no set bit to close it.
    if (run) cells.add(runStart * dbAllocationQuantum, run * dbAllocationQuantum, freeSpace);
}

std::string bytesText(uint64_t n) {
    char buf[32];
    if (n >= (1u << 30)) snprintf(buf, sizeof buf, "%.1f GiB", double(n) / (1u << 30));
    else if (n >= (1u << 20)) snprintf(buf, sizeof buf, "%.1f MiB", double(n) / (1u << 20));
    else if (n >= (1u << 10)) snprintf(buf, sizeof buf, "%.1f KiB", double(n) / (1u << 10));
    else snprintf(buf, sizeof buf, "%" PRIu64 " B", n);
    return buf;
}

// The range shown includes its last byte, and the shares are of the bytes given, so a short last
// cell can still reach 100%.
std::string cellTitle(uint64_t start, uint64_t bytes, const std::array<uint64_t, kinds>& cell) {
    char buf[96];
    snprintf(buf, sizeof buf, "bytes %" PRIu64 " to %" PRIu64 ":", start, start + bytes - 1);
    std::string title = buf;
    for (int k = 0; k < kinds; k++) {
        if (!cell[k]) continue;
        snprintf(buf, sizeof buf, " %s %.0f%%", styles[k].name, 100.0 * double(cell[k]) / double(bytes));
        title += buf;
    }
    return title;
}

}  // namespace

std::string drawSpaceMap(dbDatabase& db, const std::string& name) {
    const dbRoot& w = db.workingRoot();
    SpaceCells cells(w.size);
    cells.add(0, dbPageSize, header);
    cells.add(w.index, uint64_t(w.indexSize) * sizeof(offs_t), indexCopies);
    cells.add(w.shadowIndex, uint64_t(w.shadowIndexSize) * sizeof(offs_t), indexCopies);
    for (oid_t p = dbBitmapId; p < w.bitmapEnd; p++) cells.add(dbIndexEntry{db.getPos(p)}.page(), dbPageSize, bitmap);
    addObjects(db, cells);
    addFree(db, cells);
    cells.fillOther();

    const auto& grid = cells.cells();
    std::array<uint64_t, kinds> totals{};
    for (const auto& cell : grid)
        for (int k = 0; k < kinds; k++) totals[k] += cell[k];

    // Rounded up, so that 129 cells take two rows.
    unsigned rows = unsigned((grid.size() + columns - 1) / columns);
    const double cell = rows <= 16 ? 10 : 7, left = 80, top = 56;
    double legendTop = top + rows * cell + 28;
    double width = left + columns * cell + 24, height = legendTop + 3 * 20 + 16;
    SvgWriter svg(width, height);
    svg.text(left, 22, "Space map of " + name, 15, "start", true);
    char line[160];
    snprintf(line, sizeof line, "%" PRIu64 " bytes used, %zu cells of %" PRIu64 " bytes in file order, %u a row",
             cells.size(), grid.size(), cells.cellBytes(), columns);
    svg.text(left, 40, line, 11);
    for (unsigned r = 0; r < rows; r++) {
        // Rows of a tall map are only 7 units high, too tight for a label on each, so every eighth
        // gets one.
        if (rows > 16 && r % 8) continue;
        svg.text(left - 6, top + r * cell + cell - 1, bytesText(uint64_t(r) * columns * cells.cellBytes()), 9, "end");
    }
    for (size_t c = 0; c < grid.size(); c++) {
        // On a tie the kind that comes first in the enum gives the colour.
        int dominant = int(std::max_element(grid[c].begin(), grid[c].end()) - grid[c].begin());
        uint64_t start = c * cells.cellBytes(), bytes = std::min(cells.cellBytes(), cells.size() - start);
        // Drawing each square one unit smaller than its pitch leaves a thin gap between
        // neighbours.
        svg.rect(left + double(c % columns) * cell, top + double(c / columns) * cell, cell - 1, cell - 1,
                 styles[dominant].colour, cellTitle(start, bytes, grid[c]));
    }
    for (int k = 0; k < kinds; k++) {
        // Three entries to a row: kind 4 lands in the second column of the second row. The height
        // above allows for three such rows, so a tenth kind needs more room there.
        double x = left + (k % 3) * 300.0, y = legendTop + (k / 3) * 20.0;
        svg.rect(x, y - 10, 12, 12, styles[k].colour);
        snprintf(line, sizeof line, "%s: %" PRIu64 " bytes (%.1f%%)", styles[k].name, totals[k],
                 cells.size() ? 100.0 * double(totals[k]) / double(cells.size()) : 0.0);
        svg.text(x + 18, y, line, 12);
    }
    return svg.finish();
}
