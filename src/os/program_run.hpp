// Running a program with an argument vector and learning how it ended, without making the caller
// wait for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/pinned_file.hpp"

namespace halvoren::os {

// How a started program ended: its exit code (0 to 255 on Linux, the full 32 bits on Windows,
// 3010 or 0xC0000005 say), or none when it left no exit code: ended by a signal on Linux, or the
// wait for it failed.
using ProgramExit = std::optional<std::uint32_t>;

// Starts `program` with argument 0 the program's own path and then `arguments` (UTF-8), each
// arriving as one argument exactly as given (on Windows through the command-line quoting of
// windows_command_line). The program is the file itself: no search path, no shell; it inherits
// this process's working folder, environment and standard streams, and no other handle. False
// when it cannot be started (missing or not executable program, an argument with a NUL, on
// Windows text that is not valid UTF-8); `on_exit` is then never called. Otherwise `on_exit` is
// called exactly once, once the program has ended, on a thread of this layer, never the caller's;
// it must not throw. The caller waits only for the start itself, never for the program; nothing
// here stops the program.
//
// With `image`, the program started is the file that handle holds (held with PinUse::run), and
// `program` is only what argument 0 says. On POSIX it is started through /proc/self/fd/N, so /proc
// must be mounted, and descriptor N stays open in the started program (a script's interpreter
// reads the script through it). On Windows `program` is started by its path, which the held
// handle keeps every writer away from. The handle must stay held until this returns.
bool run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 std::function<void(ProgramExit)> on_exit, const PinnedFile* image = nullptr);

// The same, waiting until the program ends: none when it cannot be started, otherwise how it
// ended. Blocks the calling thread: for tests and for callers that may wait.
std::optional<ProgramExit> run_program_and_wait(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments);

// The full path of the system's Windows Installer program (the system folder's msiexec.exe);
// none where there is none, as on Linux, or when the system folder cannot be learnt.
std::optional<std::filesystem::path> windows_installer_program();

// Whether an installer's or uninstaller's exit code means success: 0, or 3010 (success, with a
// restart asked for).
inline bool is_installer_success(std::uint32_t code) { return code == 0 || code == 3010; }

}  // namespace halvoren::os
