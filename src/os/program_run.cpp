#include "os/program_run.hpp"

#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "os/program_run_backend.hpp"

namespace halvoren::os {

bool run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 std::function<void(ProgramExit)> on_exit, const PinnedFile* image) {
    std::optional<FileHandle> image_handle;
    if (image != nullptr) {
        image_handle = image->handle();
        if (!image_handle) return false;
    }
    // The waiting thread starts the program itself: when no thread can be had, nothing has been
    // started, so there is never a program that nobody waits for. The promise travels with the
    // thread, which may still be inside set_value when the caller wakes up and returns.
    std::promise<bool> started_promise;
    std::future<bool> started = started_promise.get_future();
    try {
        std::thread([program, arguments, image_handle, on_exit = std::move(on_exit),
                     started_promise = std::move(started_promise)]() mutable {
            const std::unique_ptr<backend::StartedProgram> running =
                backend::start_program(program, arguments, image_handle);
            started_promise.set_value(running != nullptr);
            // An empty callback would throw here, where nothing could catch it.
            if (running != nullptr) {
                const ProgramExit exit = running->wait();
                if (on_exit) {
                    on_exit(exit);
                }
            }
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return started.get();
}

std::optional<ProgramExit> run_program_and_wait(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments) {
    // Shared with the callback, which outlives this call by the moment it takes to return.
    auto ended = std::make_shared<std::promise<ProgramExit>>();
    std::future<ProgramExit> exit = ended->get_future();
    if (!run_program(program, arguments, [ended](ProgramExit code) { ended->set_value(code); })) {
        return std::nullopt;
    }
    return exit.get();
}

}  // namespace halvoren::os
