// The subcommands of the vilnor command. Each returns the exit code:
// 0 fine, 1 the database has problems, 2 cannot open or bad usage.
#pragma once

#include <map>
#include <string>
#include <vector>

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // "--oid" -> "4099"; flags map to ""
    bool has(const std::string& o) const { return options.count(o) != 0; }
    std::string get(const std::string& o, const std::string& dflt = "") const {
        auto it = options.find(o);
        return it == options.end() ? dflt : it->second;
    }
};

int cmdInfo(const Args& a);
int cmdStat(const Args& a);
int cmdClasses(const Args& a);
int cmdDump(const Args& a);
int cmdGc(const Args& a);
int cmdCompact(const Args& a);
int cmdCreate(const Args& a);
int cmdCheck(const Args& a);
int cmdIndex(const Args& a);
int cmdExport(const Args& a);
int cmdImport(const Args& a);
int cmdBackup(const Args& a);

// Parses an unsigned number; false on anything else.
bool parseUnsigned(const std::string& s, unsigned long long& out);
