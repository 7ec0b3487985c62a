/*
 * Runs engines in rounds, gathers their figures by row and round, and prints them as tables and
 * JSON. benchRounds asks benchRoundOrder for the order of each round and benchRunIsolated for the
 * figures, which a forked child sends back as text through a pipe. The results go into a
 * benchReport, where a failed round becomes a message instead of ending the run, and benchFinish
 * writes the report and derives the exit code. Rows have to be declared with row() before add(),
 * which drops figures whose key it does not know. Errors on the command line end the program with
 * code 2.
 */
#include "harness.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

[[noreturn]] void benchThrow(const std::string& what) { throw benchError(what); }

namespace {

// A write to a pipe may take only part of the data, hence the loop. On an error the child leaves
// through _exit, so no exit handlers inherited from the parent run.
void writeAll(int fd, const std::string& s) {
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w <= 0) _exit(3);
        p += w;
        left -= size_t(w);
    }
}

// One line per figure, the name, a tab and the value, so a name must contain neither tab nor
// newline. Seventeen significant digits let strtod restore exactly the same double in the parent.
std::string encode(const benchFigures& f) {
    std::string out;
    char num[64];
    for (const auto& [k, v] : f) {
        snprintf(num, sizeof num, "%.17g", v);
        out += k + "\t" + num + "\n";
    }
    return out;
}

// Deletes depth first, because rmdir only removes an empty directory. A directory that cannot be
// opened is left as it is.
void removeTree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string p = path + "/" + name;
        struct stat st;
        // lstat does not follow symbolic links, so a link to a directory is unlinked and its
        // target is left alone.
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) removeTree(p);
        else unlink(p.c_str());
    }
    closedir(d);
    rmdir(path.c_str());
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        // Control characters are dropped, not escaped. The cast matters where char is signed:
        // bytes of UTF-8 text from 0x80 up would be negative and would be dropped as well.
        if (uint8_t(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

// JSON has no NaN or infinity, so a missing sample is written as null.
std::string jsonNumber(double v) {
    if (!std::isfinite(v)) return "null";
    char b[64];
    snprintf(b, sizeof b, "%.6g", v);
    return b;
}

// Scales a value for a table cell: a time of 0.0025 becomes "2.50 ms", a rate of 1500000 "1.50 M".
// Plain figures lose their decimals when whole or at least 100. The unit is not added to times,
// whose text already has one.
std::string formatValue(double v, benchKind kind, const std::string& unit) {
    char b[64];
    if (!std::isfinite(v)) return "-";
    if (kind == benchKind::time) {
        if (v >= 1) snprintf(b, sizeof b, "%.2f s", v);
        else if (v >= 1e-3) snprintf(b, sizeof b, "%.2f ms", v * 1e3);
        else snprintf(b, sizeof b, "%.1f us", v * 1e6);
    } else if (kind == benchKind::rate) {
        if (v >= 1e6) snprintf(b, sizeof b, "%.2f M", v / 1e6);
        else if (v >= 1e3) snprintf(b, sizeof b, "%.1f k", v / 1e3);
        else snprintf(b, sizeof b, "%.0f", v);
    } else {
        if (v >= 100 || v == std::floor(v)) snprintf(b, sizeof b, "%.0f", v);
        else snprintf(b, sizeof b, "%.2f", v);
    }
    std::string s = b;
    if (!unit.empty() && kind != benchKind::time) s += " " + unit;
    return s;
}

}  // namespace

// The child answers either with its figures followed by a line holding a single dot, or with "!"
// and an error message. Without fork the body runs in this process and its exceptions reach the
// caller unchanged.
benchFigures benchRunIsolated(const std::function<void(benchFigures&)>& body, bool fork) {
    if (!fork) {
        benchFigures f;
        body(f);
        return f;
    }
    int fds[2];
    if (pipe(fds) != 0) benchThrow("pipe failed");
    // Text still buffered at the fork would be copied into the child and printed a second time
    // when the child flushes.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) benchThrow("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        try {
            benchFigures f;
            body(f);
            // The dot marks a complete answer, so a round without figures can still be told from a
            // child that died early.
            out = encode(f) + ".\n";
        } catch (const std::exception& e) {
            std::string m = e.what();
            // Keeps the message on one line, as the list of failures prints one line per entry.
            std::replace(m.begin(), m.end(), '\n', ' ');
            out = "!" + m + "\n";
        }
        writeAll(fds[1], out);
        ::close(fds[1]);
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    ::close(fds[1]);
    std::string in;
    char buf[4096];
    // The read ends once the child's copy of the write end is closed, which needs the parent's own
    // copy closed first. Reading has to come before waitpid: a child with more output than the
    // pipe holds would block in write while the parent waited for it.
    for (;;) {
        ssize_t r = ::read(fds[0], buf, sizeof buf);
        if (r <= 0) break;
        in.append(buf, size_t(r));
    }
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Takes off the leading "!" and the final newline: "!pipe failed\n" has 13 characters, and the
    // 11 after the first are the message.
    if (in.size() > 1 && in[0] == '!') benchThrow(in.substr(1, in.size() - 2));
    // The status is the raw value from waitpid, not the exit code; on Linux an exit with 3 shows
    // as 768.
    if (in.size() < 2 || in.compare(in.size() - 2, 2, ".\n") != 0) {
        benchThrow("the round ended abnormally (wait status " + std::to_string(status) + ")");
    }
    benchFigures f;
    size_t at = 0;
    // Stops short of the final ".\n". For "a\t1.5\nb\t2\n.\n" the first turn finds the tab at 1
    // and the newline at 5, stores a = 1.5 and continues at 6.
    while (at < in.size() - 2) {
        size_t tab = in.find('\t', at), end = in.find('\n', at);
        if (tab == std::string::npos || end == std::string::npos || tab > end) break;
        f[in.substr(at, tab - at)] = strtod(in.c_str() + tab + 1, nullptr);
        at = end + 1;
    }
    return f;
}

void benchDropCache(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    // Dirty pages cannot be dropped: write them back first.
    if (fdatasync(fd) != 0) {}
    // Offset 0 with length 0 covers the whole file.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

benchScratch::benchScratch(const std::string& parent) {
    std::string tmpl = parent + "/vilnor-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable copy that ends with a
    // zero byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) benchThrow("cannot create a directory in " + parent);
    dir = buf.data();
}

benchScratch::~benchScratch() { removeTree(dir); }

std::vector<std::string> benchRoundOrder(const std::vector<std::string>& engines, unsigned round) {
    std::vector<std::string> order = engines;
    // For engines A, B, C round 1 gives B, C, A and round 3 starts with A again. The check for an
    // empty list avoids a modulo by zero.
    if (!order.empty()) std::rotate(order.begin(), order.begin() + round % order.size(), order.end());
    return order;
}

benchReport::benchReport(std::string programName, std::vector<std::string> engineNames, std::string ref)
    : program(std::move(programName)), reference(std::move(ref)), engines(std::move(engineNames)) {}

void benchReport::row(const std::string& section, const std::string& key, const std::string& label, benchKind kind,
                      const std::string& unit) {
    // Stores an index, which stays valid when rows grows and moves its elements. If a key is
    // declared twice, later figures go to the second row.
    byKey[key] = rows.size();
    rows.push_back(Row{section, key, label, unit, kind, {}, {}});
}

void benchReport::add(const std::string& engine, unsigned round, const benchFigures& figures) {
    rounds = std::max(rounds, round + 1);
    for (const auto& [k, v] : figures) {
        // "note:scan" with value 1 marks the row "scan" as unsupported for this engine and adds no
        // sample.
        bool note = k.compare(0, 5, "note:") == 0;
        auto it = byKey.find(note ? k.substr(5) : k);
        if (it == byKey.end()) continue;
        Row& r = rows[it->second];
        if (note) {
            if (v == 1) r.unsupported[engine] = true;
            continue;
        }
        std::vector<double>& s = r.samples[engine];
        // Rounds without a figure are filled with NaN so that the position stays the round number,
        // which ratios() relies on. A first figure in round 2 gives NaN, NaN, v.
        if (s.size() <= round) s.resize(round + 1, NAN);
        s[round] = v;
    }
}

void benchReport::fail(const std::string& engine, unsigned round, const std::string& message) {
    rounds = std::max(rounds, round + 1);
    failures.push_back(engine + " (round " + std::to_string(round + 1) + "): " + message);
}

// Works on its own copy, since it filters and sorts. Non-finite values must go before the sort,
// because NaN breaks the ordering std::sort requires. For 4, 1, 3, 2 the median is (2 + 3) / 2 =
// 2.5; with nothing left the count is 0.
benchReport::Spread benchReport::spreadOf(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }), v.end());
    if (v.empty()) return {NAN, NAN, NAN, 0};
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back(), int(n)};
}

// Pairs the samples of the same round, oriented so that a value above 1 means the reference was
// faster. A time of 2 s against the peer's 3 s gives 1.5, and so does a rate of 300 against 200.
std::vector<double> benchReport::ratios(const Row& r, const std::string& peer) const {
    std::vector<double> out;
    auto mine = r.samples.find(reference), theirs = r.samples.find(peer);
    if (mine == r.samples.end() || theirs == r.samples.end() || r.kind == benchKind::figure) return out;
    for (size_t i = 0; i < mine->second.size() && i < theirs->second.size(); i++) {
        double a = mine->second[i], b = theirs->second[i];
        // Written as a negation so that NaN, which fails every comparison, is skipped together
        // with zero.
        if (!(a > 0) || !(b > 0)) continue;
        out.push_back(r.kind == benchKind::time ? b / a : a / b);
    }
    return out;
}

void benchReport::printTables(FILE* out, const dbBenchMachine& m) const {
    std::vector<std::string> peers;
    for (const std::string& e : engines)
        if (e != reference) peers.push_back(e);
    bool haveReference = std::find(engines.begin(), engines.end(), reference) != engines.end();
    std::string section = "\x01";
    for (const Row& r : rows) {
        // A heading is printed whenever the section changes from the row before, so rows of one
        // section have to be declared together. The start value makes the first row print its
        // heading too, unless a section has that very name.
        if (r.section != section) {
            section = r.section;
            fprintf(out, "\n%s\n%-34s", section.c_str(), "operation");
            for (const std::string& e : engines) fprintf(out, " %12s", e.c_str());
            if (haveReference)
                for (const std::string& p : peers) fprintf(out, " %19s", (p + "/" + reference).c_str());
            fprintf(out, "\n");
        }
        fprintf(out, "%-34s", r.label.c_str());
        for (const std::string& e : engines) {
            auto u = r.unsupported.find(e);
            auto s = r.samples.find(e);
            std::string cell = "-";
            if (u != r.unsupported.end()) cell = "n/s";
            else if (s != r.samples.end()) cell = formatValue(spreadOf(s->second).median, r.kind, r.unit);
            fprintf(out, " %12s", cell.c_str());
        }
        if (haveReference) {
            for (const std::string& p : peers) {
                Spread q = spreadOf(ratios(r, p));
                char cell[64] = "";
                // With a single round the range would only repeat the median, so it is left out;
                // without a common round the cell stays blank.
                if (q.count == 1) snprintf(cell, sizeof cell, "%.2f", q.median);
                else if (q.count > 1) snprintf(cell, sizeof cell, "%.2f (%.2f-%.2f)", q.median, q.low, q.high);
                fprintf(out, " %19s", cell);
            }
        }
        fprintf(out, "\n");
    }
    bool anyUnsupported = false;
    for (const Row& r : rows) anyUnsupported |= !r.unsupported.empty();
    fprintf(out, "\n");
    if (anyUnsupported) fprintf(out, "n/s: not supported by this build (tried at run time).\n");
    if (haveReference && !peers.empty()) {
        fprintf(out,
                "Figures are medians of %u rounds, engines alternating; PEER/%s is the time of the peer over the "
                "time\nof %s (its rate over the peer's rate for rates): above 1 %s is faster; median of the "
                "rounds' ratios\n(lowest-highest).\n",
                rounds, reference.c_str(), reference.c_str(), reference.c_str());
    }
    for (const std::string& s : settings) fprintf(out, "%s\n", s.c_str());
    fprintf(out, "machine: %u CPUs, %s; files on %s (%s)\n", m.nproc, m.cpu.c_str(), m.fileSystem.c_str(),
            m.dir.c_str());
    for (const std::string& f : failures) fprintf(out, "FAILED: %s\n", f.c_str());
}

void benchReport::writeJson(FILE* out, const dbBenchMachine& m) const {
    fprintf(out, "{\"program\": %s, \"reference\": %s, \"rounds\": %u,\n", jsonString(program).c_str(),
            jsonString(reference).c_str(), rounds);
    fprintf(out, " \"machine\": {\"nproc\": %u, \"cpu\": %s, \"file_system\": %s},\n", m.nproc,
            jsonString(m.cpu).c_str(), jsonString(m.fileSystem).c_str());
    fprintf(out, " \"engines\": [");
    for (size_t i = 0; i < engines.size(); i++) fprintf(out, "%s%s", i ? ", " : "", jsonString(engines[i]).c_str());
    fprintf(out, "],\n \"settings\": [");
    for (size_t i = 0; i < settings.size(); i++) fprintf(out, "%s%s", i ? ", " : "", jsonString(settings[i]).c_str());
    fprintf(out, "],\n \"failures\": [");
    for (size_t i = 0; i < failures.size(); i++) fprintf(out, "%s%s", i ? ", " : "", jsonString(failures[i]).c_str());
    fprintf(out, "],\n \"rows\": [");
    // Indexed by r.kind, so the order has to follow the enumerators of benchKind.
    const char* kinds[] = {"time", "rate", "figure"};
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& r = rows[i];
        fprintf(out, "%s\n  {\"section\": %s, \"key\": %s, \"label\": %s, \"kind\": \"%s\", \"unit\": %s,",
                i ? "," : "", jsonString(r.section).c_str(), jsonString(r.key).c_str(), jsonString(r.label).c_str(),
                kinds[int(r.kind)],
                jsonString(r.kind == benchKind::time   ? "s"
                           : r.kind == benchKind::rate ? "1/s"
                                                       : r.unit)
                    .c_str());
        fprintf(out, " \"engines\": {");
        // Engines without data are skipped, so the comma depends on what has been written and not
        // on the loop position.
        bool first = true;
        for (const std::string& e : engines) {
            auto s = r.samples.find(e);
            bool unsupported = r.unsupported.count(e) > 0;
            if (s == r.samples.end() && !unsupported) continue;
            fprintf(out, "%s%s: {", first ? "" : ", ", jsonString(e).c_str());
            first = false;
            if (unsupported) {
                fprintf(out, "\"supported\": false}");
                continue;
            }
            // s is valid here: an engine without samples was either skipped above or written as
            // unsupported.
            Spread q = spreadOf(s->second);
            fprintf(out, "\"samples\": [");
            for (size_t k = 0; k < s->second.size(); k++)
                fprintf(out, "%s%s", k ? ", " : "", jsonNumber(s->second[k]).c_str());
            fprintf(out, "], \"median\": %s, \"low\": %s, \"high\": %s", jsonNumber(q.median).c_str(),
                    jsonNumber(q.low).c_str(), jsonNumber(q.high).c_str());
            if (e != reference && r.kind != benchKind::figure) {
                Spread x = spreadOf(ratios(r, e));
                if (x.count > 0)
                    fprintf(out, ", \"ratio\": {\"median\": %s, \"low\": %s, \"high\": %s}",
                            jsonNumber(x.median).c_str(), jsonNumber(x.low).c_str(), jsonNumber(x.high).c_str());
            }
            fprintf(out, "}");
        }
        fprintf(out, "}}");
    }
    fprintf(out, "\n ]}\n");
}

// Empty pieces are dropped, so "a,,b," gives a and b. After the last piece start becomes s.size()
// + 1, which ends the loop.
std::vector<std::string> benchSplit(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos) comma = s.size();
        if (comma > start) out.push_back(s.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

std::vector<std::string> benchEngines(const std::string& program, const std::string& list,
                                      const std::vector<std::string>& known) {
    std::vector<std::string> out = benchSplit(list);
    for (const std::string& e : out) {
        if (std::find(known.begin(), known.end(), e) == known.end()) {
            std::string all;
            for (const std::string& k : known) all += (all.empty() ? "" : ",") + k;
            fprintf(stderr, "%s: unknown or not built engine %s (this build has %s)\n", program.c_str(), e.c_str(),
                    all.c_str());
            exit(2);
        }
    }
    return out;
}

// Returns 0 when every round succeeded, 1 when at least one failed and 2 when the JSON file cannot
// be opened. The path "-" sends the JSON to stdout after the tables, and stdout is not closed.
int benchFinish(const benchReport& report, const dbBenchMachine& machine, const std::string& jsonPath) {
    report.printTables(stdout, machine);
    if (!jsonPath.empty()) {
        FILE* f = jsonPath == "-" ? stdout : fopen(jsonPath.c_str(), "w");
        if (!f) {
            fprintf(stderr, "cannot write %s\n", jsonPath.c_str());
            return 2;
        }
        report.writeJson(f, machine);
        if (f != stdout) fclose(f);
    }
    return report.ok() ? 0 : 1;
}

// Steps onto the value, so afterwards current() returns the value and no longer the option.
std::string benchArgs::value() {
    std::string option = current();
    if (at + 1 >= argc) {
        fprintf(stderr, "%s: %s needs a value\n", program.c_str(), option.c_str());
        exit(2);
    }
    return argv[++at];
}

// Call it only after value() has stepped forward; argv[at - 1] is then the option's name.
void benchArgs::bad(const std::string& v) const {
    fprintf(stderr, "%s: bad value %s for %s\n", program.c_str(), v.c_str(), argv[at - 1]);
    exit(2);
}

uint32_t benchArgs::count(uint32_t least, uint32_t most) {
    std::string v = value();
    char* end = nullptr;
    unsigned long x = strtoul(v.c_str(), &end, 10);
    // Both limits are allowed values. A non-zero *end means characters are left over, as in "10k".
    if (v.empty() || *end || x < least || x > most) bad(v);
    return uint32_t(x);
}

std::vector<uint32_t> benchArgs::counts(uint32_t most) {
    std::string v = value();
    std::vector<uint32_t> out;
    for (const std::string& x : benchSplit(v)) {
        char* end = nullptr;
        unsigned long n = strtoul(x.c_str(), &end, 10);
        if (*end || n == 0 || n > most) bad(v);
        out.push_back(uint32_t(n));
    }
    // A list of nothing but commas passes the loop without an entry and is refused here.
    if (out.empty()) bad(v);
    return out;
}

double benchArgs::number(double above, double below) {
    std::string v = value();
    char* end = nullptr;
    double x = strtod(v.c_str(), &end);
    // Here the limits themselves are excluded, unlike in count(). The negated range test also
    // refuses "nan", which strtod accepts.
    if (v.empty() || *end || !(x > above && x < below)) bad(v);
    return x;
}

void benchArgs::unknown(void (*usage)()) const {
    fprintf(stderr, "%s: unknown option %s\n", program.c_str(), argv[at]);
    usage();
    exit(2);
}

std::string benchDirectory(const std::string& dir) {
    if (!dir.empty()) return dir;
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? cwd : ".";
}

void benchRounds(benchReport& report, const std::string& program, const std::vector<std::string>& engines,
                 unsigned rounds, bool fork,
                 const std::function<void(const std::string& engine, unsigned round, benchFigures&)>& body) {
    for (unsigned r = 0; r < rounds; r++) {
        for (const std::string& name : benchRoundOrder(engines, r)) {
            // Progress goes to stderr, so stdout holds only the report.
            fprintf(stderr, "%s: round %u, %s...\n", program.c_str(), r + 1, name.c_str());
            try {
                // With fork, every std::exception of the body arrives here as a benchError.
                // Without it, other exception types pass the handler below and leave this
                // function.
                report.add(name, r, benchRunIsolated([&](benchFigures& f) { body(name, r, f); }, fork));
            } catch (const benchError& e) {
                report.fail(name, r, e.what());
            }
        }
    }
}
