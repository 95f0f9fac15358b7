// The launcher's entry: the single-instance guard, the application context, the desktop shell
// and its loop, in that order.
#pragma once

#include "shell/single_instance.hpp"

namespace halvoren::shell {

// Runs the launcher; `me` is this start as it would be handed to a running instance. Returns the
// process's exit code.
int run(const SecondStart& me);

}  // namespace halvoren::shell
