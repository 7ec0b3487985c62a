// The SVG chart of a benchmark run: per workload, each store's best rate
// as a bar relative to the fastest store, with the spread of the runs.
#include <algorithm>
#include <cstdio>

#include "runner.h"
#include "svg.h"

namespace {

// Indexed by store number modulo 4, so a fifth store would repeat the first colour.
const char* const storeColours[] = {"#4e79a7", "#f28e2b", "#59a14f", "#e15759"};

// Returns -1 when there is no figure, because the store failed or its time is zero; callers test
// for > 0. Passing f.seconds or f.slowestSeconds selects the best or the slowest run: 3000
// operations in 1.5 s give 2000.
double rateOf(const dbBenchFigures& f, const double* seconds, int s) {
    return f.ok && seconds[s] > 0 ? double(f.ops[s]) / seconds[s] : -1;
}

std::string rateText(double r) {
    char buf[32];
    if (r >= 1e6) snprintf(buf, sizeof buf, "%.2f M", r / 1e6);
    else if (r >= 1e3) snprintf(buf, sizeof buf, "%.1f k", r / 1e3);
    else snprintf(buf, sizeof buf, "%.0f", r);
    return buf;
}

}  // namespace

bool writeChart(const dbBenchRun& run, const dbBenchMachine& m, const std::string& path) {
    std::vector<int> steps;
    // Keeps only workloads where some store has a positive rate. This also guarantees best > 0
    // below, where it is a divisor.
    for (int s = 0; s < stepCount; s++) {
        bool any = false;
        for (const dbBenchFigures& f : run.figures) any |= rateOf(f, f.seconds, s) > 0;
        if (any) steps.push_back(s);
    }
    const double left = 210, plot = 460, bar = 12, pitch = 15, groupGap = 12, top = 76;
    const size_t stores = run.stores.size();
    // With three stores a group is 3 * 15 + 12 = 57 high, so two workloads give a height of 76 +
    // 114 + 40 = 230.
    double group = double(stores) * pitch + groupGap;
    double height = top + double(steps.size()) * group + 40, width = left + plot + 150;
    SvgWriter svg(width, height);
    char line[256];
    snprintf(line, sizeof line, "vilnor-bench, N = %u: operations per second", run.n);
    svg.text(12, 22, line, 15, "start", true);
    snprintf(line, sizeof line, "bar: the best of %u run%s, relative to the fastest store of the workload; line: %s",
             run.repeat, run.repeat == 1 ? "" : "s", run.repeat > 1 ? "from the slowest run to the best" : "one run");
    svg.text(12, 40, line, 11);
    snprintf(line, sizeof line, "%u CPUs, %s; files on %s", m.nproc, m.cpu.c_str(), m.fileSystem.c_str());
    svg.text(12, 55, line, 11);
    for (size_t k = 0; k < stores; k++) {
        double x = left + double(k) * 110;
        svg.rect(x, top - 16, 10, 10, storeColours[k % 4]);
        svg.text(x + 14, top - 7, run.stores[k], 11);
    }
    svg.text(left + plot + 140, top - 7, "vilnor vs faster peer", 11, "end");

    double y = top;
    for (int s : steps) {
        double best = 0;
        for (const dbBenchFigures& f : run.figures) best = std::max(best, rateOf(f, f.seconds, s));
        svg.text(left - 8, y + (double(stores) * pitch) / 2 + 3, stepName(s), 12, "end");
        svg.line(left, y - 2, left, y + double(stores) * pitch - 1, "#999");
        for (size_t k = 0; k < stores; k++) {
            const dbBenchFigures& f = run.figures[k];
            double r = rateOf(f, f.seconds, s), slow = rateOf(f, f.slowestSeconds, s);
            double by = y + double(k) * pitch;
            // A store without a rate keeps its slot and gets a dash, so the other bars stay at the
            // same offset in every group.
            if (r <= 0) {
                svg.text(left + 4, by + bar - 2, "-", 11, "start", false, "#777");
                continue;
            }
            // The fastest store fills the full 460 units; one at half its rate gets 230.
            double w = plot * r / best;
            snprintf(line, sizeof line, "%s, %s: %.0f per second (slowest run %.0f)", run.stores[k].c_str(),
                     stepName(s), r, slow);
            svg.rect(left, by, w, bar, storeColours[k % 4], line);
            // The spread line runs from the slowest rate to the end of the bar, and is left out
            // when both are equal. With best 1000, r 800 and slow 500 it goes from x = 210 + 230 =
            // 440 to 210 + 368 = 578.
            if (slow > 0 && slow < r) {
                double x0 = left + plot * slow / best, mid = by + bar / 2;
                svg.line(x0, mid, left + w, mid, "#222");
                svg.line(x0, by + 2, x0, by + bar - 2, "#222");
            }
            svg.text(left + w + 4, by + bar - 2, rateText(r), 10);
        }
        double q = ratio(run, s);
        if (q > 0) {
            snprintf(line, sizeof line, "%.2fx", q);
            svg.text(left + plot + 140, y + (double(stores) * pitch) / 2 + 3, line, 12, "end", true);
        }
        y += group;
    }
    return writeFile(path, svg.finish());
}
