// The launcher's entry: everything happens in the shell's run.
#include <string>
#include <vector>

#include "shell/run.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return halvoren::shell::run(std::move(arguments));
}
