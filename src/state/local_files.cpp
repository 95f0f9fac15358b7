/*
 * Loads and saves two JSON state files, one holding a settings record and the other a list of
 * installations. Reading goes from a size-bounded read through a JSON parse to the field tables,
 * and failure at any step ends in defaults or an empty list, never in an error for the caller.
 * Writing first makes the whole text in memory, then passes it to a staged write through a
 * neighbouring file, so a record that cannot be printed leaves the destination untouched. The same
 * field tables serve both directions.
 */
#include "state/local_files.hpp"

#include <tuple>
#include <utility>

#include "os/files.hpp"
#include "os/staged_write.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace halvoren {

// Both files are read leniently: unknown keys are skipped, and a record may also come as a list
// of its values in field order.
template <>
struct json::RecordTable<Settings> {
    static constexpr std::string_view NAME = "struct Settings";
    // The order counts as well as the names: in a record given as a list, a field inserted in the
    // middle would shift the values of those after it.
    static constexpr auto FIELDS = std::tuple{
        field("theme", &Settings::theme),
        field("channel", &Settings::channel),
        field("checkOnStartup", &Settings::check_on_startup),
        // Absent reads as on; null is refused like any other wrong value.
        field("closeToTray", &Settings::close_to_tray, Presence::default_when_absent),
        field("companyId", &Settings::company_id),
        field("deviceId", &Settings::device_id),
    };
};

template <>
struct json::RecordTable<Installation> {
    static constexpr std::string_view NAME = "struct Installation";
    // Matched by position in the list form too, so the order must hold here as well.
    static constexpr auto FIELDS = std::tuple{
        field("appId", &Installation::app_id),
        field("name", &Installation::name),
        field("version", &Installation::version),
        field("executable", &Installation::executable),
        field("kind", &Installation::kind),
        field("installedAt", &Installation::installed_at),
        field("managed", &Installation::managed),
        field("uninstallExecutable", &Installation::uninstall_executable),
        field("productCode", &Installation::product_code),
    };
};

namespace {

// Steps 1 to 3 of both reads: none when the file is missing, unreadable, too large or not JSON.
std::optional<json::Value> read_local_json(const std::filesystem::path& file) {
    const auto content = os::read_file_bounded(file, LOCAL_FILE_LIMIT);
    // The bounded read can return one byte more than its limit, which is how a file that is too
    // large shows itself here.
    if (!content || content->size() > LOCAL_FILE_LIMIT) {
        return std::nullopt;
    }
    auto parsed = json::parse(*content);
    if (!parsed) {
        return std::nullopt;
    }
    return std::move(*parsed);
}

// Steps 2 to 7 of the staged write for a record that is pretty-printed.
Result<void> write_pretty_file(const std::filesystem::path& destination,
                               const json::OrderedValue& record, os::FileOps& ops) {
    const auto text = json::write_pretty(record);
    // Printing fails on a string that is not UTF-8.
    if (!text) {
        return fail("No se pudo guardar la configuración.");
    }
    return write_state_file(destination, *text, ops);
}

}  // namespace

// Each call draws a new device id, so two calls never give the same settings; a caller that wants
// to keep the id has to save the result.
Settings default_settings() {
    return Settings{"system", "stable", true, true, std::nullopt, random_uuid_v4()};
}

std::optional<Settings> settings_from_json(const json::Value& value) {
    auto settings = json::read_record<Settings>(value, json::LENIENT_RECORD);
    return settings ? std::optional(std::move(*settings)) : std::nullopt;
}

std::optional<std::vector<Installation>> installations_from_json(const json::Value& value) {
    if (!value.is_array()) {
        return std::nullopt;
    }
    std::vector<Installation> list;
    list.reserve(value.size());
    for (const auto& element : value) {
        auto record = json::read_record<Installation>(element, json::LENIENT_RECORD);
        // One bad record refuses the whole list: with three elements and the second malformed, the
        // first is dropped too. An empty array is still a valid, empty list.
        if (!record) {
            return std::nullopt;
        }
        list.push_back(std::move(*record));
    }
    return list;
}

Settings read_settings_file(const std::filesystem::path& data_dir) {
    const auto value = read_local_json(data_dir / SETTINGS_FILE);
    auto settings = value ? settings_from_json(*value) : std::nullopt;
    // The defaults are only returned, not written to the file, so until settings are saved each
    // failed read gives another device id.
    return settings ? std::move(*settings) : default_settings();
}

std::vector<Installation> read_installations_file(const std::filesystem::path& data_dir) {
    const auto value = read_local_json(data_dir / INSTALLATIONS_FILE);
    auto list = value ? installations_from_json(*value) : std::nullopt;
    // A missing or malformed file looks the same to the caller as one with no installations.
    return list ? std::move(*list) : std::vector<Installation>{};
}

json::OrderedValue settings_to_json(const Settings& settings) {
    return json::write_record(settings);
}

json::OrderedValue installation_to_json(const Installation& installation) {
    return json::write_record(installation);
}

void write_settings(json::TextWriter& out, const Settings& settings, json::KeyOrder order) {
    json::write_record(out, settings, order);
}

void write_installation(json::TextWriter& out, const Installation& installation,
                        json::KeyOrder order) {
    json::write_record(out, installation, order);
}

// Prints record by record straight into one text instead of building a JSON tree first. For three
// installations the writer is given a size of 512 * 3 + 16 = 1552. The result is empty when the
// writer cannot deliver its text, so callers test it before touching a file.
std::optional<std::string> installations_file_text(const std::vector<Installation>& installations) {
    // About 400 bytes a record in the pretty form.
    json::TextWriter out(json::TextWriter::Style::pretty, 512 * installations.size() + 16);
    out.begin_array();
    for (const Installation& installation : installations) {
        write_installation(out, installation, json::KeyOrder::declared);
    }
    out.end_array();
    return std::move(out).take();
}

// The staging file lies in the destination's own folder, so the final replacement stays within one
// folder. "settings.json" gives "settings.json.next", "a.b.json" gives "a.b.json.next" and
// ".state" gives ".state.json.next". Names that differ only in their extension share one staging
// file.
std::filesystem::path staging_file_path(const std::filesystem::path& path) {
    // The extension follows the name's last dot, unless that dot is the name's first character.
    // Native strings keep non-ASCII names intact on Windows.
    auto name = path.filename().native();
    const auto dot = name.rfind(std::filesystem::path::value_type('.'));
    if (dot != decltype(name)::npos && dot != 0) {
        name.resize(dot);
    }
    std::filesystem::path staging = path.parent_path() / name;
    staging += ".json.next";
    return staging;
}

Result<void> write_state_file(const std::filesystem::path& destination, std::string_view text,
                              os::FileOps& ops) {
    const auto written = os::staged_write(staging_file_path(destination), destination, text, ops);
    if (written) {
        return {};
    }
    // Turns the step that failed into a message for the user; a failed replacement leaves the
    // switch and takes the last return.
    switch (written.error()) {
    case os::StagedWriteStep::open:
        return fail("No se puede escribir en el directorio del Launcher.");
    case os::StagedWriteStep::write:
    case os::StagedWriteStep::flush:
        return fail("No se pudieron guardar los datos locales.");
    case os::StagedWriteStep::replace:
        break;
    }
    return fail("No se pudo sustituir el archivo de estado.");
}

Result<void> write_settings_file(const std::filesystem::path& destination, const Settings& settings,
                                 os::FileOps& ops) {
    return write_pretty_file(destination, settings_to_json(settings), ops);
}

Result<void> write_installations_file(const std::filesystem::path& destination,
                                      const std::vector<Installation>& installations,
                                      os::FileOps& ops) {
    const std::optional<std::string> text = installations_file_text(installations);
    if (!text) {
        return fail("No se pudo guardar la configuración.");
    }
    return write_state_file(destination, *text, ops);
}

// Skips the write when the file already holds exactly this text. The comparison is by bytes, so
// the same records with other spacing or key order are written again. For a new text of 900 bytes,
// a longer file is read only up to 901 bytes, which already makes it unequal.
Result<void> update_installations_file(const std::filesystem::path& destination,
                                       const std::vector<Installation>& installations,
                                       os::FileOps& ops) {
    const std::optional<std::string> text = installations_file_text(installations);
    if (!text) {
        return fail("No se pudo guardar la configuración.");
    }
    // Read at most one byte more than the new text: a longer file differs anyway. A file that
    // cannot be read is written.
    if (os::read_file_bounded(destination, text->size()) == *text) {
        return {};
    }
    return write_state_file(destination, *text, ops);
}

}  // namespace halvoren
