// What each backend gives the program runner: starting a program and waiting for its end.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/program_run.hpp"

namespace halvoren::os::backend {

// A started program; destroying it lets go of the program without stopping it.
class StartedProgram {
public:
    virtual ~StartedProgram() = default;
    // Blocks until the program ends; called at most once.
    virtual ProgramExit wait() = 0;
};

// Starts the program as run_program describes, from `image` when given; null when it cannot be
// started.
std::unique_ptr<StartedProgram> start_program(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments,
                                              std::optional<FileHandle> image);

}  // namespace halvoren::os::backend
