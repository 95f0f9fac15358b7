// The launcher's entry: everything happens in the shell's run.
#include "shell/run.hpp"
#include "shell/single_instance.hpp"

int main(int argc, char** argv) {
    return halvoren::shell::run(halvoren::shell::this_start(argc, argv));
}
