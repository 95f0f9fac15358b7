// The install roots that turn a published executable path into a path on this machine.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error.hpp"

namespace halvoren {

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
