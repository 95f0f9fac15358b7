// Starting other programs.
#pragma once

#include <filesystem>

namespace halvoren::os {

// Starts `program` with no arguments, `working_dir` as its working folder and this process's
// environment, and does not wait for it; nothing of the new process is kept. False when the
// system cannot start it.
bool start_detached(const std::filesystem::path& program, const std::filesystem::path& working_dir);

}  // namespace halvoren::os
