// What the engine-against-peers programs (vilnor-oo7, vilnor-parallel,
// vilnor-commits) share: running one engine's round in a child process,
// dropping a file from the system cache, and the report of a run, with the
// samples of every round, ratios to this engine with their spread, as a
// table and as JSON for the charts.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner.h"

// A failed check or call inside a round; the round reports it and fails.
struct benchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void benchThrow(const std::string& what);

inline double benchNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
template <class F>
double benchTimed(F&& f) {
    double t0 = benchNow();
    f();
    return benchNow() - t0;
}

// What one round of one engine measured, by name. A name with the prefix
// "note:" carries no figure: the rest of the name is a row key, and a
// value of 1 marks it "not supported by this build".
using benchFigures = std::map<std::string, double>;

// Runs body in a child process, so that its memory, threads and caches are
// its own and a crash ends only that round; the figures come back through a
// pipe. Throws benchError with the child's message when it failed.
benchFigures benchRunIsolated(const std::function<void(benchFigures&)>& body, bool fork = true);

// Writes back and drops the pages of a file from the system cache (what a
// user without root can do to make the next open read from the disk). Files
// that do not exist are skipped.
void benchDropCache(const std::string& path);

// A private directory for one round's files, removed with all it holds.
class benchScratch {
public:
    explicit benchScratch(const std::string& parent);
    ~benchScratch();
    benchScratch(const benchScratch&) = delete;
    benchScratch& operator=(const benchScratch&) = delete;
    const std::string& path() const { return dir; }

private:
    std::string dir;
};

// The order of engines in round r: rotated by one each round, so that no
// engine always runs first (on a cold machine) or last.
std::vector<std::string> benchRoundOrder(const std::vector<std::string>& engines, unsigned round);

// A row measures either a time (lower is better: seconds) or a rate (higher
// is better: operations per second), or a plain figure shown as it is
// (bytes, pages: no ratio is drawn from it).
enum class benchKind { time, rate, figure };

class benchReport {
public:
    // reference is the engine the ratios compare with (this one).
    benchReport(std::string program, std::vector<std::string> engines, std::string reference);

    // Declares a row (its place in the table follows the order of calls).
    void row(const std::string& section, const std::string& key, const std::string& label, benchKind kind,
             const std::string& unit = "");
    // One round's figures of one engine: every key that names a declared row.
    void add(const std::string& engine, unsigned round, const benchFigures& figures);
    // A round of an engine that failed: its message is printed under the
    // tables, and its samples are missing.
    void fail(const std::string& engine, unsigned round, const std::string& message);
    void setting(const std::string& line) { settings.push_back(line); }

    bool ok() const { return failures.empty(); }
    void printTables(FILE* out, const dbBenchMachine& machine) const;
    void writeJson(FILE* out, const dbBenchMachine& machine) const;

private:
    struct Row {
        std::string section, key, label, unit;
        benchKind kind;
        std::map<std::string, std::vector<double>> samples;  // by engine, by round (NaN: none)
        std::map<std::string, bool> unsupported;
    };
    struct Spread {
        double median, low, high;
        int count;
    };
    static Spread spreadOf(std::vector<double> v);
    // Per round: peer time / reference time (or reference rate / peer rate).
    std::vector<double> ratios(const Row& r, const std::string& peer) const;

    std::string program, reference;
    std::vector<std::string> engines;
    std::vector<Row> rows;
    std::map<std::string, size_t> byKey;
    std::vector<std::string> settings, failures;
    unsigned rounds = 0;
};

// Parses "a,b,c".
std::vector<std::string> benchSplit(const std::string& s);

// The command line of a benchmark program: options with values; a bad or
// missing value ends the program with a message and exit code 2.
class benchArgs {
public:
    benchArgs(int argc, char** argv, std::string program) : argc(argc), argv(argv), program(std::move(program)) {}
    // Steps to the next option; false at the end.
    bool next() { return ++at < argc; }
    bool is(const char* option) const { return current() == option; }
    std::string current() const { return argv[at]; }
    std::string value();
    uint32_t count(uint32_t least, uint32_t most);
    std::vector<uint32_t> counts(uint32_t most);
    double number(double above, double below);
    [[noreturn]] void unknown(void (*usage)()) const;

private:
    [[noreturn]] void bad(const std::string& v) const;
    int argc;
    char** argv;
    std::string program;
    int at = 0;
};

// Where the files go: dir, or the working directory when it is empty.
std::string benchDirectory(const std::string& dir);

// Runs rounds of the engines in turn (benchRoundOrder), each in a child
// process unless fork is off, adding their figures or their failure to
// report.
void benchRounds(benchReport& report, const std::string& program, const std::vector<std::string>& engines,
                 unsigned rounds, bool fork,
                 const std::function<void(const std::string& engine, unsigned round, benchFigures&)>& body);
// The engines of a list that this build knows, in the order given; an
// unknown name ends the program with a message.
std::vector<std::string> benchEngines(const std::string& program, const std::string& list,
                                      const std::vector<std::string>& known);
// Writes the report: tables to stdout, JSON to jsonPath when it is set.
int benchFinish(const benchReport& report, const dbBenchMachine& machine, const std::string& jsonPath);
