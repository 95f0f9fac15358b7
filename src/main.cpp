// The launcher's entry: everything happens in the shell's run. The Windows build has no desktop
// shell in this repository; its executable only reports what it would use.
#ifdef _WIN32

#include <cstdio>
#include <string>

#include "os/folders.hpp"
#include "product_config.hpp"
#include "support/path_text.hpp"

int main() {
    const std::string name(halvoren::product::name);
    const std::string version(halvoren::product::version);
    std::printf("%s %s\n", name.c_str(), version.c_str());
    const auto local = halvoren::os::local_app_data_dir();
    if (!local) {
        std::fputs("No se encuentra el directorio de datos.\n", stderr);
        return 1;
    }
    const auto data_dir = *local / std::string(halvoren::product::identifier);
    // path::string() would read the name through the ANSI code page, and throw on a CJK one.
    std::printf("data folder: %s\n", halvoren::path_to_utf8(data_dir).c_str());
    std::puts("The window is not built for Windows here.");
    return 0;
}

#else

#include "shell/run.hpp"
#include "shell/single_instance.hpp"

int main(int argc, char** argv) {
    return halvoren::shell::run(halvoren::shell::this_start(argc, argv));
}

#endif
