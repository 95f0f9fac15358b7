#include "state/local_files.hpp"

#include <array>
#include <span>

#include "os/files.hpp"
#include "os/staged_write.hpp"
#include "support/uuid.hpp"

namespace halvoren {
namespace {

// A record arrives as an object (members by name, unknown ones skipped) or as an array holding
// its values in field order. Gives each field's value, or null for an absent one.
class RecordFields {
public:
    static std::optional<RecordFields> open(const json::Value& value,
                                            std::span<const std::string_view> names) {
        RecordFields fields;
        if (value.is_object()) {
            for (const std::string_view name : names) {
                const auto found = value.find(name);
                fields.values_.push_back(found == value.end() ? nullptr : &*found);
            }
        } else if (value.is_array() && value.size() <= names.size()) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                fields.values_.push_back(i < value.size() ? &value[i] : nullptr);
            }
        } else {
            return std::nullopt;
        }
        return fields;
    }

    const json::Value* at(std::size_t index) const { return values_[index]; }

private:
    std::vector<const json::Value*> values_;
};

// Absent and null both mean none; any other value must read.
template <class T, class Read>
bool read_optional(const json::Value* value, Read read, std::optional<T>& out) {
    if (value == nullptr || value->is_null()) {
        out.reset();
        return true;
    }
    out = read(*value);
    return out.has_value();
}

template <class T, class Read>
bool read_required(const json::Value* value, Read read, T& out) {
    if (value == nullptr) {
        return false;
    }
    const auto read_value = read(*value);
    if (!read_value) {
        return false;
    }
    out = *read_value;
    return true;
}

constexpr std::array<std::string_view, 6> SETTINGS_FIELDS = {
    "theme", "channel", "checkOnStartup", "closeToTray", "companyId", "deviceId"};

constexpr std::array<std::string_view, 9> INSTALLATION_FIELDS = {
    "appId",      "name",        "version", "executable",
    "kind",       "installedAt", "managed", "uninstallExecutable",
    "productCode"};

std::optional<Installation> installation_from_json(const json::Value& value) {
    const auto fields = RecordFields::open(value, INSTALLATION_FIELDS);
    if (!fields) {
        return std::nullopt;
    }
    Installation record;
    const bool ok = read_required(fields->at(0), json::as_string, record.app_id) &&
                    read_optional(fields->at(1), json::as_string, record.name) &&
                    read_optional(fields->at(2), json::as_string, record.version) &&
                    read_required(fields->at(3), json::as_string, record.executable) &&
                    read_required(fields->at(4), json::as_string, record.kind) &&
                    read_required(fields->at(5), json::as_u64, record.installed_at) &&
                    read_required(fields->at(6), json::as_bool, record.managed) &&
                    read_optional(fields->at(7), json::as_string, record.uninstall_executable) &&
                    read_optional(fields->at(8), json::as_string, record.product_code);
    return ok ? std::optional(std::move(record)) : std::nullopt;
}

// Steps 1 to 3 of both reads: none when the file is missing, unreadable, too large or not JSON.
std::optional<json::Value> read_local_json(const std::filesystem::path& file) {
    const auto content = os::read_file_bounded(file, LOCAL_FILE_LIMIT);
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
    if (!text) {
        return fail("No se pudo guardar la configuración.");
    }
    return write_state_file(destination, *text, ops);
}

}  // namespace

Settings default_settings() {
    return Settings{"system", "stable", true, true, std::nullopt, random_uuid_v4()};
}

std::optional<Settings> settings_from_json(const json::Value& value) {
    const auto fields = RecordFields::open(value, SETTINGS_FIELDS);
    if (!fields) {
        return std::nullopt;
    }
    Settings settings;
    std::optional<bool> close_to_tray;
    const bool ok = read_required(fields->at(0), json::as_string, settings.theme) &&
                    read_required(fields->at(1), json::as_string, settings.channel) &&
                    read_required(fields->at(2), json::as_bool, settings.check_on_startup) &&
                    read_optional(fields->at(3), json::as_bool, close_to_tray) &&
                    read_optional(fields->at(4), json::as_u64, settings.company_id) &&
                    read_required(fields->at(5), json::as_string, settings.device_id);
    if (!ok || (fields->at(3) != nullptr && !close_to_tray)) {
        return std::nullopt;  // closeToTray may be absent, but not null
    }
    settings.close_to_tray = close_to_tray.value_or(true);
    return settings;
}

std::optional<std::vector<Installation>> installations_from_json(const json::Value& value) {
    if (!value.is_array()) {
        return std::nullopt;
    }
    std::vector<Installation> list;
    list.reserve(value.size());
    for (const auto& element : value) {
        auto record = installation_from_json(element);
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
    return settings ? std::move(*settings) : default_settings();
}

std::vector<Installation> read_installations_file(const std::filesystem::path& data_dir) {
    const auto value = read_local_json(data_dir / INSTALLATIONS_FILE);
    auto list = value ? installations_from_json(*value) : std::nullopt;
    return list ? std::move(*list) : std::vector<Installation>{};
}

json::OrderedValue settings_to_json(const Settings& settings) {
    json::OrderedValue value = json::OrderedValue::object();
    value["theme"] = settings.theme;
    value["channel"] = settings.channel;
    value["checkOnStartup"] = settings.check_on_startup;
    value["closeToTray"] = settings.close_to_tray;
    value["companyId"] = json::nullable(settings.company_id);
    value["deviceId"] = settings.device_id;
    return value;
}

json::OrderedValue installation_to_json(const Installation& installation) {
    json::OrderedValue value = json::OrderedValue::object();
    value["appId"] = installation.app_id;
    value["name"] = json::nullable(installation.name);
    value["version"] = json::nullable(installation.version);
    value["executable"] = installation.executable;
    value["kind"] = installation.kind;
    value["installedAt"] = installation.installed_at;
    value["managed"] = installation.managed;
    value["uninstallExecutable"] = json::nullable(installation.uninstall_executable);
    value["productCode"] = json::nullable(installation.product_code);
    return value;
}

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
    json::OrderedValue list = json::OrderedValue::array();
    for (const auto& installation : installations) {
        list.push_back(installation_to_json(installation));
    }
    return write_pretty_file(destination, list, ops);
}

}  // namespace halvoren
