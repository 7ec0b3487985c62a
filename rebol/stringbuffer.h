// The one process-wide buffer that holds the last string handed to a script
// by rapi_get_str as a NUL-terminated copy.
#pragma once

#include <cstddef>

namespace rapi {

class StringBuffer {
public:
    StringBuffer() = default;
    StringBuffer(const StringBuffer&) = delete;
    StringBuffer& operator=(const StringBuffer&) = delete;
    ~StringBuffer() { release(); }

    // Copies length bytes and a NUL into the buffer and returns its address.
    // The buffer grows (to length + 1 bytes) only when length is not smaller
    // than its capacity. Null when memory cannot be had; the previous
    // contents are then kept.
    const char* assign(const char* bytes, std::size_t length) noexcept;
    void release() noexcept;

private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace rapi
