#include "os/program_run.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <string>

#include "os/posix/spawn.hpp"
#include "os/program_run_backend.hpp"

namespace halvoren::os {
namespace {

// Waits for this one pid only, so every other child of the process stays its owner's to reap.
class PosixProgram final : public backend::StartedProgram {
public:
    explicit PosixProgram(pid_t child) : child_(child) {}

    ProgramExit wait() override {
        int status = 0;
        pid_t waited = -1;
        do {
            waited = ::waitpid(child_, &status, 0);
        } while (waited < 0 && errno == EINTR);
        if (waited != child_ || !WIFEXITED(status)) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(WEXITSTATUS(status));
    }

private:
    pid_t child_;
};

}  // namespace

std::unique_ptr<backend::StartedProgram> backend::start_program(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    std::optional<FileHandle> image) {
    // The held descriptor stays close-on-exec here, so no other program started meanwhile gets
    // it; only this child keeps it (spawn's keep_descriptor).
    const int image_descriptor = image ? static_cast<int>(*image) : -1;
    const std::string image_path =
        image ? "/proc/self/fd/" + std::to_string(image_descriptor) : std::string();
    std::vector<const char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(program.c_str());
    for (const std::string& argument : arguments) {
        // An argument ends at its first NUL: it would arrive cut short.
        if (argument.find('\0') != std::string::npos) {
            return nullptr;
        }
        argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);
    const std::optional<pid_t> child = posix::spawn(
        argv, {.image = image ? image_path.c_str() : nullptr, .keep_descriptor = image_descriptor});
    if (!child) {
        return nullptr;
    }
    return std::make_unique<PosixProgram>(*child);
}

std::optional<std::filesystem::path> windows_installer_program() { return std::nullopt; }

}  // namespace halvoren::os
