// The one handler of the page's commands: recognises the fourteen names, reads the arguments,
// runs five commands on the calling thread and hands the other nine to the shell's workers.
#pragma once

#include <string_view>

#include "host/shell_port.hpp"
#include "support/json.hpp"

namespace halvoren {

// Handles one call of the page; called on the main thread. True when the name is one of the
// fourteen commands: the call is then answered exactly once, before this returns (inline
// commands), when its task ends, or, for install_app and uninstall_app, once their installer or
// uninstaller has ended (no thread waits for that; the exit resumes the work on the workers).
// False for any other name: nothing runs and the call is rejected at once with
// unknown_command_rejection, through its reply (a Reply dropped unanswered would reject with a
// vaguer text), so the caller has nothing more to do. Tasks keep `shell` and run after this
// returns, so the shell must outlive its worker pool.
bool handle_command(ShellPort& shell, CommandRequest request);

// The shells' rejection of a call whose name is not a command: a JSON string naming it.
json::Value unknown_command_rejection(std::string_view name);

}  // namespace halvoren
