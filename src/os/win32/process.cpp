#include "os/process.hpp"

#include <string>

#include "os/win32/windows.hpp"

namespace halvoren::os {

bool start_detached(const std::filesystem::path& program,
                    const std::filesystem::path& working_dir) {
    // The command line holds only the program's name, which the started program reads as its
    // argument 0: from an opening quote to the next quote, with no escapes. A path holds no
    // quote, so quoting it whole is enough.
    const std::wstring& name = program.native();
    if (name.find(L'"') != std::wstring::npos) {
        return false;
    }
    std::wstring command_line = L"\"" + name + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // The program is named on its own too, so Windows never searches for it or splits the line
    // at a space. No handle of this process is inherited.
    if (!::CreateProcessW(name.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          working_dir.c_str(), &startup, &started)) {
        return false;
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return true;
}

}  // namespace halvoren::os
