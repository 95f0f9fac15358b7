// settings.json and installations.json: the records, their JSON forms, the reads at start and
// the staged writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"
#include "os/files.hpp"
#include "support/json.hpp"
#include "support/json_record.hpp"

namespace halvoren {

// The user's preferences. Field order is the order of the JSON keys.
struct Settings {
    std::string theme;    // "light", "dark" or "system" when saved
    std::string channel;  // "stable" or "beta" when saved
    bool check_on_startup = true;
    bool close_to_tray = true;
    std::optional<std::uint64_t> company_id;
    std::string device_id;

    bool operator==(const Settings&) const = default;
};

// One application the launcher installed or found installed.
struct Installation {
    std::string app_id;
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::string executable;
    std::string kind;
    std::uint64_t installed_at = 0;  // UNIX seconds; 0 when found installed
    bool managed = false;
    std::optional<std::string> uninstall_executable;
    std::optional<std::string> product_code;

    bool operator==(const Installation&) const = default;
};

// The largest local file content that is read; exactly this many bytes are still accepted.
inline constexpr std::size_t LOCAL_FILE_LIMIT = 8'388'608;

inline constexpr std::string_view SETTINGS_FILE = "settings.json";
inline constexpr std::string_view INSTALLATIONS_FILE = "installations.json";

// Defaults with a new random device identifier on every call.
Settings default_settings();

// The reads at start. Never fail: a missing, oversized or unusable file gives the defaults
// (settings) or an empty list (installations), silently. Nothing is written back.
Settings read_settings_file(const std::filesystem::path& data_dir);
std::vector<Installation> read_installations_file(const std::filesystem::path& data_dir);

// The record readers behind the file reads, for one parsed JSON value.
std::optional<Settings> settings_from_json(const json::Value& value);
std::optional<std::vector<Installation>> installations_from_json(const json::Value& value);

// The written forms, in declared order, absent optionals as null.
json::OrderedValue settings_to_json(const Settings& settings);
json::OrderedValue installation_to_json(const Installation& installation);
// The same records as text, in either key order.
void write_settings(json::TextWriter& out, const Settings& settings, json::KeyOrder order);
void write_installation(json::TextWriter& out, const Installation& installation,
                        json::KeyOrder order);

// The pretty-printed text of installations.json; none when a text is not valid UTF-8.
std::optional<std::string> installations_file_text(const std::vector<Installation>& installations);

// The same path with the extension of its file name replaced by "json.next".
std::filesystem::path staging_file_path(const std::filesystem::path& path);

// Replaces `destination` with `text` through a staging copy beside it (written, flushed, then
// moved over the file). Fails with the message of the step that failed. Shared by every state
// file of the launcher.
Result<void> write_state_file(const std::filesystem::path& destination, std::string_view text,
                              os::FileOps& ops = os::system_file_ops());

// Called with the settings lock held.
Result<void> write_settings_file(const std::filesystem::path& destination, const Settings& settings,
                                 os::FileOps& ops = os::system_file_ops());
// Called with the installations lock held.
Result<void> write_installations_file(const std::filesystem::path& destination,
                                      const std::vector<Installation>& installations,
                                      os::FileOps& ops = os::system_file_ops());

// As write_installations_file, but leaves the file alone when it already holds exactly these
// bytes: an unchanged list costs one read instead of a write with its flushes. Called with the
// installations lock held.
Result<void> update_installations_file(const std::filesystem::path& destination,
                                       const std::vector<Installation>& installations,
                                       os::FileOps& ops = os::system_file_ops());

}  // namespace halvoren
