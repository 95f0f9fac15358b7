/*
 * Gives access to environment variables and command-line arguments as owned strings, and names the
 * platform.
 */
#include "os/environment.hpp"

#include <cstdlib>

namespace halvoren::os {

std::optional<std::string> environment_variable(std::string_view name) {
    const char* const value = std::getenv(std::string(name).c_str());
    // Null means unset; a variable set to nothing yields an empty string instead.
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::vector<std::string>> program_arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return arguments;
}

std::string_view system_name() { return "linux"; }

}  // namespace halvoren::os
