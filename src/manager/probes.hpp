// Two read-only probes of the machine: whether an application's program file is running, and the
// version the uninstall registry records for an application. Neither changes anything, reports
// an error or keeps anything between calls; both block the calling thread until done.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "catalog/records.hpp"
#include "os/process_list.hpp"
#include "os/uninstall_registry.hpp"

namespace halvoren {

// True when some running process runs the very file at `executable`: both paths are made
// canonical and compared name by name, byte for byte, so another way of writing the same path
// (letter case, a short name, a link on the way) matches and a copy elsewhere does not. A path
// that cannot be made canonical gives false without listing the processes; processes without
// an executable path, or whose path cannot be made canonical, are ignored.
bool is_executable_running(const std::filesystem::path& executable, os::ProcessList& processes);
bool is_executable_running(const std::filesystem::path& executable);

// The trimmed DisplayVersion of the first uninstall entry that matches the application and holds
// a Semantic Version, searching HKCU before HKLM and the 64-bit view before the 32-bit one, each
// key's subkeys by index. With a product code an entry matches when its key name is the code
// (ASCII letters in either case); without one, when its DisplayName is the application's name or
// "Halvoren " and the name. None when no entry qualifies.
std::optional<std::string> find_registry_version(
    const Application& app, const Package& package,
    os::UninstallRegistry& registry = os::system_uninstall_registry());

}  // namespace halvoren
