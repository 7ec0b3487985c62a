#include "stringbuffer.h"

#include <cstdlib>
#include <cstring>

namespace rapi {

const char* StringBuffer::assign(const char* bytes, std::size_t length) noexcept {
    if (length >= capacity_) {
        // Allocate before releasing so a failure leaves the old copy intact.
        auto* grown = static_cast<char*>(std::malloc(length + 1));
        if (!grown) return nullptr;
        std::free(data_);
        data_ = grown;
        capacity_ = length + 1;
    }
    if (length != 0) std::memcpy(data_, bytes, length);
    data_[length] = '\0';
    return data_;
}

void StringBuffer::release() noexcept {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
}

}  // namespace rapi
