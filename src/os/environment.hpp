// The process environment and the name of this system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::os {

// The value of the environment variable `name` as UTF-8 text; none when it is not set (on
// Windows also when its value is not valid Unicode text). Windows reads it with the wide call,
// so no value passes through the ANSI code page.
std::optional<std::string> environment_variable(std::string_view name);

// The program's arguments after its name, as UTF-8 texts. On Windows they come from the wide
// command line, since `argv` holds them in the ANSI code page ("José" would arrive as another
// name, a CJK name as question marks); elsewhere they are `argv`'s bytes. None when an argument
// is not valid Unicode text.
std::optional<std::vector<std::string>> program_arguments(int argc, char** argv);

// The system's name, in lower case, as the service shows it after a device's name: "windows",
// "linux".
std::string_view system_name();

}  // namespace halvoren::os
