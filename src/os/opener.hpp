// Handing an address to the user's default browser.
#pragma once

#include <string>

namespace halvoren::os {

// Hands `url` (UTF-8) to the system's opener and waits until the opener has finished; true when
// it reports success. The address travels as one argument and never through a shell. On Linux
// the opener is `xdg-open`, found on the search path; on Windows it is the shell's "open" verb,
// which would also run a program named by the text, so give it checked web addresses only.
bool open_url(const std::string& url);

}  // namespace halvoren::os
