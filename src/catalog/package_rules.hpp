// The rules every published package meets, whatever system it is for: checked when a catalog
// is verified and again before an install.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalog/records.hpp"
#include "core/command_error.hpp"

namespace halvoren {

inline constexpr std::uint64_t MAX_PACKAGE_SIZE = std::uint64_t{1} << 33;  // 8 GiB
inline constexpr std::size_t MAX_EXECUTABLE_PATH_LENGTH = 600;             // bytes

// Every field of `package` against the rules of the operating system named by `platform_key`
// (the text before its first "-"); the first failure's message for the user.
Result<void> validate_package(std::string_view platform_key, const Package& package);

// 1 to 150 bytes of ASCII letters, digits, ".", "+" and "-": a deb or rpm package name.
bool is_valid_native_token(std::string_view text);

// A relative path by Windows rules on every host ("/" and "\" both separate): non-empty, no
// drive, UNC or device prefix, no leading separator, first component not ".", no ".."
// component. Empty components and later "." components are allowed.
bool is_plain_relative_path(std::string_view text);

}  // namespace halvoren
