// Installing or updating one catalog application: checks, download and verification, the
// installer run, and the record in installations.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/records.hpp"
#include "core/command_error.hpp"
#include "host/shell_port.hpp"
#include "manager/download.hpp"
#include "state/state.hpp"
#include "support/clock.hpp"
#include "support/semver.hpp"

namespace halvoren {

struct InstallOptions {
    DownloadOptions download{};
    Clock clock = system_clock();
};

// Whether `path` names a regular file now; any error counts as no.
bool names_regular_file(const std::filesystem::path& path);

// The system's Windows Installer program, or the stand-in a test build's configuration names.
std::optional<std::filesystem::path> windows_installer_program(const State& state);

// The first record of `app_id`, byte for byte.
std::optional<Installation> find_installation(const std::vector<Installation>& installations,
                                              std::string_view app_id);
std::optional<std::string> installed_version_text(std::optional<Installation> installation);
std::optional<Version> parse_installed_version(std::optional<std::string> text);

// "<id>-<uuid>.<extension>", the extension by the package kind.
std::string download_extension(std::string_view kind);
std::string download_file_name(std::string_view app_id, std::string_view uuid,
                               std::string_view extension);
std::filesystem::path join_download_path(const std::filesystem::path& downloads_dir,
                                         std::string_view file_name);

// The record of a finished install; fails when the install path is not a regular file.
Result<Installation> build_installation(const Application& app, std::string_view version,
                                        const Package& package,
                                        const std::filesystem::path& install_path,
                                        const Clock& clock = system_clock());

// How an install or uninstall ends: success, or the failure the page receives.
using OperationDone = std::function<void(Result<void>)>;
// Where an operation goes on once its installer or uninstaller has ended: a task handed to the
// shell's workers, say. The program's exit is reported on a thread of the OS layer, which must
// not be kept busy.
using ResumeOn = std::function<void(std::function<void()>)>;

// Installs or updates `app_id` to the release the trusted catalog offers. Sends the
// "installing", "complete" and final "error"/"cancelled" events once the guard is taken. The
// checks and the download run on the calling thread; once the installer has started, the call
// returns and no thread waits for it: its exit resumes the install through `resume`. `done` is
// called exactly once, after the guard is released. `shell` must outlive the install.
void start_install_app(const std::shared_ptr<State>& state, ShellPort& shell, std::string app_id,
                       InstallOptions options, ResumeOn resume, OperationDone done);

// start_install_app resumed on the OS layer's thread, waiting for the end on the calling thread.
Result<void> install_app(const std::shared_ptr<State>& state, ShellPort& shell,
                         std::string_view app_id, const InstallOptions& options = {});

}  // namespace halvoren
