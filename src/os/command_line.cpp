#include "os/command_line.hpp"

#include <cstddef>

namespace halvoren::os {
namespace {

// An argument without a separator or a quote, and not empty, is read back as it is: backslashes
// count as escapes only in front of a quote. Line feeds and vertical tabs separate nothing, but
// quoting them too costs nothing and keeps other readers of the line safe.
bool needs_quotes(std::string_view argument) {
    return argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// Inside quotes, a run of backslashes is doubled when a quote follows it (the escaped quote
// itself or the closing one) and left alone otherwise.
void append_quoted(std::string& line, std::string_view argument) {
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            line.append(2 * backslashes + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
}

}  // namespace

std::optional<std::string> windows_command_line(std::string_view program,
                                                std::span<const std::string> arguments) {
    if (program.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    // Argument 0 runs from an opening quote to the next quote, backslashes and all.
    std::string line = "\"";
    line += program;
    line += '"';
    for (const std::string& argument : arguments) {
        if (argument.find('\0') != std::string::npos) {
            return std::nullopt;
        }
        line += ' ';
        if (needs_quotes(argument)) {
            append_quoted(line, argument);
        } else {
            line += argument;
        }
    }
    return line;
}

}  // namespace halvoren::os
