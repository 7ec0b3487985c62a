// The vilnor command: inspect, verify, dump, export and import databases.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "commands.h"
#include "model.h"
#include "vilnor.h"

namespace {

// Turns a command line into one call of a command function. main finds the command by name in a
// table, sorts the remaining words into options and positional arguments by what its row allows,
// checks their number and runs it. The same table supplies the usage list and the help texts, so a
// new command needs a row there and a function. The function's result becomes the exit code, while
// bad usage and exceptions that escape a command end in 2.
struct Command {
    const char* name;
    int (*run)(const Args&);
    // Both bounds are inclusive and count positional arguments only, not options or their values.
    int minArgs, maxArgs;
    // An option listed here swallows the next word, whatever it looks like, so the two option
    // lists must not be mixed up.
    const char* valueOptions;  // options that take a value, space separated
    const char* flagOptions;
    const char* synopsis;
    const char* help;
};

// Every row asks for at least one positional argument, and main relies on that when it takes the
// first one as the database path. The --wait option is missing from the rows because main handles
// it itself for all commands.
const Command commands[] = {
    {"info", cmdInfo, 1, 1, "", "--json", "info FILE [--json]",
     "Prints page 0 and both roots in plain words: which root is committed, clean or dirty, sizes,\n"
     "index capacity and use, counts of objects, class descriptors, indices and B-tree pages, free space."},
    {"check", cmdCheck, 1, 1, "", "--json --quiet", "check FILE [--json] [--quiet]",
     "Verifies the committed state: bitmap accounting, index copies, free chain, descriptor chain,\n"
     "every record, every B-tree. Dangling references (in objects, and keys of reference-keyed\n"
     "indices) are warnings. Exit 1 when problems are found."},
    {"dump", cmdDump, 1, 1, "--oid --depth", "", "dump FILE [--oid N] [--depth D]",
     "Writes objects as JSON, starting at the root object (or --oid), following references up to\n"
     "--depth levels (default: all). References are {\"$ref\": oid}; 64-bit integers {\"$long\": \"n\"};\n"
     "byte strings that are not UTF-8 {\"$base64\": \"...\"}; maps {\"$map\": [[key, value], ...]};\n"
     "reals that are not finite {\"$real\": \"inf\"} and the like, or {\"$realBits\": \"hex\"} for a NaN\n"
     "with other bits than the usual one (docs/export-format.md)."},
    {"classes", cmdClasses, 1, 1, "", "--json", "classes FILE [--json]",
     "Lists the class descriptors, newest first, with their field names and object counts."},
    {"index", cmdIndex, 2, 2, "--from --to", "--json", "index FILE OID [--from KEY] [--to KEY] [--json]",
     "Lists the keys and oids of an index in key order, optionally within an inclusive key range."},
    {"stat", cmdStat, 1, 1, "--svg", "--json", "stat FILE [--json] [--svg MAP.svg]",
     "Space by kind: records, descriptors, index records, B-tree pages, bitmap, index copies, free;\n"
     "fragmentation of the free space. --svg also draws the space map to MAP.svg: the used space\n"
     "in file order as a grid of cells, each coloured by what most of its bytes hold."},
    {"gc", cmdGc, 1, 1, "", "--quiet", "gc FILE [--quiet]",
     "Collects the objects no longer reachable from the root object, commits, and says how many\n"
     "objects and indices it freed."},
    {"compact", cmdCompact, 1, 1, "", "--quiet", "compact FILE [--quiet]",
     "Moves what lies near the end of the file into free space below, every oid unchanged, commits,\n"
     "and cuts the file to the new end of its used space (run gc first to free the garbage)."},
    {"export", cmdExport, 1, 1, "--output", "--compact --quiet", "export FILE [--output OUT] [--compact] [--quiet]",
     "Writes a complete logical backup of what the root object reaches, indices included, as JSON\n"
     "(docs/export-format.md); --compact writes it on one line. Exit 1 when a reference names no object."},
    {"import", cmdImport, 2, 2, "", "--quiet", "import FILE BACKUP [--quiet]",
     "Builds a new database FILE from a backup that export wrote (FILE must not exist, be empty, or\n"
     "hold an empty database). Objects get new oids. A backup that cannot be imported leaves no FILE\n"
     "behind: exit 1 when its content is wrong, 2 when it is no JSON or the database fails."},
    {"backup", cmdBackup, 2, 2, "", "--compact", "backup FILE COPY [--compact]",
     "Writes the last commit of FILE to a new database COPY (which must not exist), also while a\n"
     "writer that shares holds FILE open; --compact leaves out the free pages and then compacts\n"
     "COPY, so that it is little more than its live data."},
    {"create", cmdCreate, 1, 1, "", "", "create FILE", "Creates an empty database (FILE must not exist or be empty)."},
};

// The caller picks the stream: standard output when help was asked for, standard error after a
// mistake.
void usage(FILE* out) {
    fprintf(out, "usage: vilnor COMMAND [ARGS]\n       vilnor --version\n\ncommands:\n");
    for (const Command& c : commands) fprintf(out, "  vilnor %s\n", c.synopsis);
    fprintf(out,
            "\nFILE is a database file or @CONFIG, a segment configuration file.\n"
            "Commands that only read open the file read-only and never change it.\n"
            "--wait SECONDS (every command): wait that long for a database another process has open\n"
            "(a writer, or for gc and create also readers) instead of failing at once.\n"
            "Exit codes: 0 fine, 1 the database has problems, 2 cannot open or bad usage.\n"
            "Long commands show their progress on standard error when it is a terminal (not with --quiet).\n"
            "'vilnor COMMAND --help' describes one command.\n");
}

// Spaces around both the list and the word make it match whole names, so --js is not found in a
// list that holds --json, and an empty list matches no option.
bool listed(const char* list, const std::string& word) {
    std::string l = std::string(" ") + list + " ";
    return l.find(" " + word + " ") != std::string::npos;
}

}  // namespace

// Takes decimal digits only: a sign, a space or an empty string fails. After a failure out may
// hold the digits read so far, so callers must look at the result first.
bool parseUnsigned(const std::string& s, unsigned long long& out) {
    if (s.empty()) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        unsigned digit = unsigned(c - '0');
        // Tested before multiplying, because unsigned overflow would wrap silently. With
        // 1844674407370955161 read so far, a final 5 gives the largest 64-bit value and passes,
        // while a 6 is refused.
        if (out > (~0ull - digit) / 10) return false;  // beyond 64 bits
        out = out * 10 + digit;
    }
    return true;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        usage(stdout);
        return 0;
    }
    if (name == "--version") {
        printf("vilnor %s\n", vilnor_version(nullptr, nullptr, nullptr));
        return 0;
    }
    const Command* cmd = nullptr;
    for (const Command& c : commands)
        if (name == c.name) cmd = &c;
    if (!cmd) {
        fprintf(stderr, "vilnor: unknown command '%s'\n", name.c_str());
        usage(stderr);
        return 2;
    }
    Args args;
    // Starts after the program and command names. Options and positional arguments may come in any
    // order.
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        // Answered as soon as the loop reaches it, before the arguments are counted, so help works
        // without a FILE.
        if (a == "--help" || a == "-h") {
            printf("usage: vilnor %s\n\n%s\n", cmd->synopsis, cmd->help);
            return 0;
        }
        if (a == "--wait") {
            double seconds = -1;
            char* end = nullptr;
            if (i + 1 < argc) seconds = strtod(argv[i + 1], &end);
            // The order matters: with no next word, end is still null, and the first test stops
            // the others from using it. The next two refuse a word that is no number and one with
            // trailing text, such as 5s. The range is written as a negated condition so that NaN,
            // which fails every comparison, is refused as well.
            if (i + 1 >= argc || end == argv[i + 1] || *end || !(seconds >= 0 && seconds <= 86400)) {
                fprintf(stderr, "vilnor %s: --wait needs a number of seconds (at most 86400)\n", cmd->name);
                return 2;
            }
            // Converts to thousandths, rounded to the nearest: 1.5 becomes 1500. The upper limit
            // gives 86400000, which fits a 32-bit unsigned.
            setLockWait(unsigned(seconds * 1000 + 0.5));
            i++;
        } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            // Only words longer than the two dashes get here; a lone - or -- and words with a
            // single dash count as positional.
            if (listed(cmd->valueOptions, a)) {
                if (i + 1 >= argc) {
                    fprintf(stderr, "vilnor %s: option %s needs a value\n", cmd->name, a.c_str());
                    return 2;
                }
                // The next word is taken unexamined, so a value may begin with a dash, as in
                // --from -5. When an option is repeated, the last value wins.
                args.options[a] = argv[++i];
            } else if (listed(cmd->flagOptions, a)) {
                // A flag is recorded by its key alone; the empty text carries nothing.
                args.options[a] = "";
            } else {
                fprintf(stderr, "vilnor %s: unknown option %s\nusage: vilnor %s\n", cmd->name, a.c_str(),
                        cmd->synopsis);
                return 2;
            }
        } else {
            args.positional.push_back(a);
        }
    }
    int n = int(args.positional.size());
    if (n < cmd->minArgs || n > cmd->maxArgs) {
        fprintf(stderr, "usage: vilnor %s\n", cmd->synopsis);
        return 2;
    }
    // Only these two make a database; for the others a path that names
    // nothing is a mistake, not a database to create.
    if (name != "create" && name != "import") {
        // An empty result means the database was found; otherwise the text is the reason printed
        // in brackets.
        std::string missing = missingDatabase(args.positional[0].c_str());
        if (!missing.empty()) {
            fprintf(stderr, "vilnor %s: no such database: %s (%s)\n", cmd->name, args.positional[0].c_str(),
                    missing.c_str());
            return 2;
        }
    }
    try {
        return cmd->run(args);
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "vilnor %s: out of memory\n", cmd->name);
    } catch (const std::exception& e) {
        fprintf(stderr, "vilnor %s: %s\n", cmd->name, e.what());
    } catch (...) {
        fprintf(stderr, "vilnor %s: the operation failed\n", cmd->name);
    }
    // Reached only after one of the handlers, since a command that returns normally leaves from
    // inside the try block.
    return 2;
}
