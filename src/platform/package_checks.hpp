// Checks on a published package, and the install roots that turn its published executable path
// into a path on this machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/records.hpp"
#include "lib/command_error.hpp"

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

// Looks up an environment variable; none when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_environment(std::string_view name);

// The local path of a published executable "<root>/<relative part>": the root's base folder
// ("$LOCALAPPDATA", "$PROGRAMFILES" from `env`, "$MANAGED" is `apps_dir`), the host's separator
// unless the base ends with one, then the relative part unchanged. A variable that is set but
// empty counts as not set.
Result<std::filesystem::path> resolve_install_path(const std::filesystem::path& apps_dir,
                                                   std::string_view executable,
                                                   const Environment& env = process_environment);

}  // namespace halvoren
