// Removing an application the launcher has on record, by its Windows Installer product code or
// its own uninstaller beside the executable.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/command_error.hpp"
#include "manager/install.hpp"
#include "state/state.hpp"

namespace halvoren {

// Whether two recorded paths have the same parent folder, read by Windows rules ("/" and "\"
// separate, drive and UNC prefixes) on any host and compared component by component, letter
// case included, without touching the disk. Two paths without a parent are equal; one
// without a parent differs from one with.
bool same_parent_folder(std::string_view a, std::string_view b);

// Uninstalls `app_id` and drops its records. The checks run on the calling thread; once the
// uninstaller has started the call returns, and its exit resumes the work through `resume`.
// `done` is called exactly once, after the guard is released.
void start_uninstall_app(const std::shared_ptr<State>& state, std::string app_id, ResumeOn resume,
                         OperationDone done);

// start_uninstall_app resumed on the OS layer's thread, waiting for the end on the calling thread.
Result<void> uninstall_app(const std::shared_ptr<State>& state, std::string_view app_id);

}  // namespace halvoren
