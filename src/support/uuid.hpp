// Random (version 4) UUIDs.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace halvoren {

// The 36-character lower-case hyphenated text of a UUID with these 16 bytes, after setting the
// version (4) and variant (RFC 4122) bits.
std::string format_uuid_v4(std::array<std::byte, 16> bytes);

// A new version-4 UUID from the system's random source (122 random bits). The process stops if
// the system's random source fails, since nothing could be trusted after that.
std::string random_uuid_v4();

}  // namespace halvoren
