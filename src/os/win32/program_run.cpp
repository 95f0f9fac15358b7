#include "os/program_run.hpp"

#include <optional>
#include <string>

#include "os/command_line.hpp"
#include "os/program_run_backend.hpp"
#include "os/win32/wide.hpp"
#include "os/win32/windows.hpp"

namespace halvoren::os {
namespace {

class Win32Program final : public backend::StartedProgram {
public:
    explicit Win32Program(HANDLE process) : process_(process) {}
    Win32Program(const Win32Program&) = delete;
    Win32Program& operator=(const Win32Program&) = delete;
    ~Win32Program() override { ::CloseHandle(process_); }

    ProgramExit wait() override {
        DWORD code = 0;
        if (::WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0 ||
            !::GetExitCodeProcess(process_, &code)) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(code);
    }

private:
    HANDLE process_;
};

}  // namespace

// A held image is started by its path: the handle's sharing mode keeps writers out meanwhile.
std::unique_ptr<backend::StartedProgram> backend::start_program(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    std::optional<FileHandle>) {
    const std::optional<std::string> program_text = win32::to_utf8(program.native());
    if (!program_text) {
        return nullptr;
    }
    const std::optional<std::string> line = windows_command_line(*program_text, arguments);
    if (!line) {
        return nullptr;
    }
    std::optional<std::wstring> wide_line = win32::to_wide(*line);
    if (!wide_line) {
        return nullptr;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // The program is named on its own too, so Windows never searches for it or splits the line
    // at a space. No handle of this process is inherited; the working folder is this process's.
    if (!::CreateProcessW(program.c_str(), wide_line->data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &started)) {
        return nullptr;
    }
    ::CloseHandle(started.hThread);
    return std::make_unique<Win32Program>(started.hProcess);
}

std::optional<std::filesystem::path> windows_installer_program() {
    wchar_t folder[MAX_PATH + 1];
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) {
        return std::nullopt;
    }
    return std::wstring(folder, length) + L"\\msiexec.exe";
}

}  // namespace halvoren::os
