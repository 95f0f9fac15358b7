#include "support/secure_zero.hpp"

namespace halvoren {

void secure_zero(void* data, std::size_t size) noexcept {
    // Stores through a volatile pointer are side effects: none of them can be left out.
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
}

}  // namespace halvoren
