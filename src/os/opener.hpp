// Handing an address to the user's default browser.
#pragma once

#include <string>

namespace halvoren::os {

// Hands `url` to the system's opener and waits until the opener has finished; true when it
// reports success. The address travels as one argument and never through a shell.
bool open_url(const std::string& url);

}  // namespace halvoren::os
