// The Windows command line that carries an argument vector. Windows hands a program one line of
// text; the program splits it again by the rules of the C runtime and CommandLineToArgvW. This
// builds the line that splits back into exactly the arguments given. Pure text work, so it is
// built and tested on every host.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvoren::os {

// `program` quoted whole as argument 0, then each of `arguments` quoted where it needs it, all
// joined by spaces (UTF-8 in, UTF-8 out). None when `program` holds a quote (argument 0 ends at
// the first quote, with no escape) or any text holds a NUL (the line would end there).
std::optional<std::string> windows_command_line(std::string_view program,
                                                std::span<const std::string> arguments);

}  // namespace halvoren::os
