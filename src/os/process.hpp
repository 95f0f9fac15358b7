// Starting other programs.
#pragma once

#include <filesystem>

namespace halvoren::os {

// Starts `program` with no arguments, `working_dir` as its working folder and this process's
// environment, and does not wait for it; nothing of the new process is kept. `program` is the
// file itself: no search path is consulted and no shell is involved; a relative path is taken
// from this process's working folder, not from `working_dir`. False when the system cannot
// start it (missing or not executable program, missing working folder).
bool start_detached(const std::filesystem::path& program, const std::filesystem::path& working_dir);

}  // namespace halvoren::os
