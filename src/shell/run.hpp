// The launcher's entry: the single-instance guard, the application context, the desktop shell
// and its loop, in that order.
#pragma once

#include <string>
#include <vector>

namespace halvoren::shell {

// Runs the launcher with the arguments of this start (handed to the running instance on a
// second start) and returns the process's exit code.
int run(std::vector<std::string> arguments);

}  // namespace halvoren::shell
