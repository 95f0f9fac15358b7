// Turns a downloaded or cached envelope into a trusted catalog: decode, check the maker's
// signature over the exact payload bytes, read strictly, then check limits and every record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalog/records.hpp"
#include "core/command_error.hpp"
#include "support/clock.hpp"

namespace halvoren {

inline constexpr std::size_t CATALOG_PAYLOAD_LIMIT = std::size_t{4} * 1024 * 1024;  // decoded
inline constexpr std::uint32_t CATALOG_SCHEMA_VERSION = 1;
inline constexpr std::size_t MAX_CATALOG_APPS = 200;
inline constexpr std::uint64_t CATALOG_CLOCK_SKEW = 300;  // seconds generatedAt may lie ahead
inline constexpr std::size_t MAX_APP_NAME_LENGTH = 100;   // bytes, not characters
inline constexpr std::size_t MAX_APP_RELEASES = 100;

// "El formato del catálogo no es compatible.": whatever went wrong reading the payload.
CommandError catalog_format_error();

// "La versión publicada no es válida."
CommandError release_version_error();

// The catalog exactly as the payload holds it, or the error of the first check that fails.
// `release_public_key` is the Base64 key text (the product's key outside test builds), loaded
// afresh. A revision below `minimum_revision` is refused; an expired catalog is refused unless
// `allow_expired`. `clock` is read anew for each time check. Takes no lock, keeps nothing.
Result<Catalog> verify_catalog(const Envelope& envelope, std::uint64_t minimum_revision,
                               bool allow_expired, std::string_view release_public_key,
                               const Clock& clock = system_clock());

}  // namespace halvoren
