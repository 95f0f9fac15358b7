// Overwrites secrets with zeros once they are no longer needed, in a way the compiler cannot
// drop as a store to memory that is never read again.
#pragma once

#include <cstddef>
#include <string>

namespace halvoren {

void secure_zero(void* data, std::size_t size) noexcept;

// The characters of `bytes` (its size, not its spare capacity: reserve the final size before
// filling a buffer, so that no reallocation leaves an earlier copy behind).
inline void secure_zero(std::string& bytes) noexcept { secure_zero(bytes.data(), bytes.size()); }

}  // namespace halvoren
