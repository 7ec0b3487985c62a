// Fuzzes the segment configuration parser with arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "os/segmentconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dbSegmentConfiguration config;
    const char* error =
        dbParseSegmentConfiguration(std::string_view(reinterpret_cast<const char*>(data), size), config);
    if (error) {
        if (!config.segments.empty()) __builtin_trap();  // a failed parse leaves nothing behind
    } else {
        if (config.segments.empty() || config.segments.size() > size_t(dbMaxSegments)) __builtin_trap();
        for (const auto& s : config.segments)
            if (s.name.size() > dbMaxSegmentNameLength) __builtin_trap();
    }
    return 0;
}
