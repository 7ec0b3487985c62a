// The machine line of every benchmark report: CPUs, the CPU's name and the
// file system the files go to (commits cost nothing on tmpfs).
#include <fstream>
#include <sys/statfs.h>
#include <thread>

#include "runner.h"

// Collects the CPU count, the CPU's name and the file system of the given directory for the
// report. Each part is found independently, so a failed lookup leaves the others intact.
dbBenchMachine describeMachine(const std::string& dir) {
    dbBenchMachine m;
    m.nproc = std::thread::hardware_concurrency();
    m.dir = dir;
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 10, "model name") == 0) {
            m.cpu = line.substr(line.find(':') + 2);
            // The file repeats the name for each logical CPU, so the first is enough.
            break;
        }
    }
    struct statfs st;
    // Stays in place when statfs fails.
    m.fileSystem = "unknown";
    if (statfs(dir.c_str(), &st) == 0) {
        switch (st.f_type) {
            case 0xEF53:
                m.fileSystem = "ext4";
                break;
            case 0x58465342:
                m.fileSystem = "xfs";
                break;
            case 0x9123683E:
                m.fileSystem = "btrfs";
                break;
            case 0x01021994:
                m.fileSystem = "tmpfs";
                break;
            case 0x794C7630:
                m.fileSystem = "overlayfs";
                break;
            default: {
                char hex[32];
                // A type not listed above is reported by its number in hex, so the report still
                // tells file systems apart.
                snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(st.f_type));
                m.fileSystem = hex;
            }
        }
    }
    return m;
}
