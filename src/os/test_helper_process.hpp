// Test support for the cases that need a second process: this test program started again, by
// start_detached, as a helper. The helper learns its shared folder from the environment (which a
// started program inherits), reads its task there, runs before GoogleTest's main and ends the
// process itself. Files in the shared folder:
//   task     "wait", or "hold-lock" to lock "held.lock" in the shared folder first;
//   report   written once the helper is in place: its argument count, then "locked", "busy",
//            "open_failed" or "none" for the lock;
//   release  written by the test; the helper ends when it appears or the task is gone.
// The helper also creates "helper-was-here" in its working folder.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "os/file_lock.hpp"
#include "os/process.hpp"
#include "test_folder.hpp"

#ifdef _WIN32
#include "os/win32/windows.hpp"

#include <shellapi.h>
#endif

namespace halvoren::testing {

using NativeText = std::filesystem::path::string_type;

#ifdef _WIN32
inline const NativeText helper_variable = L"HALVOREN_OS_TESTS_HELPER";
#else
inline const NativeText helper_variable = "HALVOREN_OS_TESTS_HELPER";
#endif

inline std::optional<NativeText> environment_variable(const NativeText& name) {
#ifdef _WIN32
    const DWORD size = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    NativeText value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(name.c_str(), value.data(), size));
    return value;
#else
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return NativeText(value);
#endif
}

// Sets a variable of this process's environment and puts the old value back at the end.
class ScopedVariable {
public:
    ScopedVariable(NativeText name, const NativeText& value)
        : name_(std::move(name)), old_(environment_variable(name_)) {
        set(&value);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable() { set(old_ ? &*old_ : nullptr); }

private:
    void set(const NativeText* value) {
#ifdef _WIN32
        ::SetEnvironmentVariableW(name_.c_str(), value != nullptr ? value->c_str() : nullptr);
#else
        if (value != nullptr) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
#endif
    }

    NativeText name_;
    std::optional<NativeText> old_;
};

inline std::filesystem::path this_program() {
#ifdef _WIN32
    NativeText name(32768, L'\0');
    name.resize(::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
    return name;
#else
    return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

// How many arguments this process was given, its own name included, as the program reads them.
inline int argument_count() {
#ifdef _WIN32
    int count = 0;
    HLOCAL arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    ::LocalFree(arguments);
    return count;
#else
    const std::string line = read_test_file("/proc/self/cmdline");
    int count = 0;
    for (const char c : line) {
        count += c == '\0' ? 1 : 0;
    }
    return count;
#endif
}

inline void wait_a_little() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Polls `done` for at most a minute (a second copy of the program under wine is slow to start).
template <class Done>
bool wait_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        wait_a_little();
    }
    return true;
}

[[noreturn]] inline void run_helper(const std::filesystem::path& shared) {
    write_test_file("helper-was-here", "");
    const std::string task = read_test_file(shared / "task");
    std::optional<os::FileLock> lock;
    std::string lock_result = "none";
    if (task == "hold-lock") {
        auto acquired = os::FileLock::acquire(shared / "held.lock");
        if (acquired) {
            lock.emplace(std::move(*acquired));
            lock_result = "locked";
        } else {
            lock_result = acquired.error() == os::LockError::busy ? "busy" : "open_failed";
        }
    }
    // Written whole, then renamed, so the test never reads half a report.
    write_test_file(shared / "report.partial",
                    std::to_string(argument_count()) + "\n" + lock_result + "\n");
    std::error_code error;
    std::filesystem::rename(shared / "report.partial", shared / "report", error);
    // A removal of the folder may take "release" away before it is seen, so a missing task
    // counts too.
    wait_until([&] {
        return std::filesystem::exists(shared / "release", error) ||
               !std::filesystem::exists(shared / "task", error);
    });
    // The lock, if any, ends with the process.
    std::_Exit(0);
}

// Runs in every test program that includes this header, before main.
inline const bool helper_checked = [] {
    if (const std::optional<NativeText> shared = environment_variable(helper_variable)) {
        run_helper(*shared);
    }
    return true;
}();

struct HelperReport {
    int argument_count = 0;
    std::string lock_result;
};

// The test's side of one helper.
class HelperProcess {
public:
    explicit HelperProcess(std::string_view task) { write_test_file(shared_ / "task", task); }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;
    // Tells the helper to end. On Windows a folder cannot be removed while a process works in
    // it, so this waits until the helper has gone.
    ~HelperProcess() {
        end();
        wait_until([&] { return shared_.remove(); });
    }

    const TestFolder& shared() const { return shared_; }

    // Starts `program` with the environment that makes this program a helper; any other program
    // just inherits one variable more.
    bool start(const std::filesystem::path& program, const std::filesystem::path& working_dir) {
        const ScopedVariable variable(helper_variable, shared_.path().native());
        return os::start_detached(program, working_dir);
    }
    bool start_in(const std::filesystem::path& working_dir) {
        return start(this_program(), working_dir);
    }

    // Tells the helper to end; it does so soon after, not before this returns.
    void end() { write_test_file(shared_ / "release", ""); }

    std::optional<HelperReport> wait_for_report() const {
        if (!wait_until([&] { return std::filesystem::exists(shared_ / "report"); })) {
            return std::nullopt;
        }
        std::istringstream lines(read_test_file(shared_ / "report"));
        HelperReport report;
        lines >> report.argument_count >> report.lock_result;
        return report;
    }

private:
    TestFolder shared_;
};

}  // namespace halvoren::testing
