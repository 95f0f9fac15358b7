#include "catalog/records.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "core/command_error.hpp"

namespace halvoren {
namespace {

using Array = json::Value::array_t;
using Object = json::Value::object_t;

std::unexpected<RecordError> fail(std::string_view record, std::string_view problem) {
    return std::unexpected(RecordError{std::string(record) + ": " + std::string(problem)});
}

// One record's JSON object, checked to hold none but the record's own keys, with typed reads of
// its members. Repeated keys never get this far: the strict parser refuses them.
class RecordObject {
public:
    static RecordResult<RecordObject> open(const json::Value& value, std::string_view record,
                                           std::initializer_list<std::string_view> keys) {
        if (!value.is_object()) {
            return fail(record, "expected a JSON object");
        }
        const Object& members = value.get_ref<const Object&>();
        for (const auto& member : members) {
            if (std::ranges::find(keys, std::string_view(member.first)) == keys.end()) {
                return fail(record, "unknown field `" + member.first + "`");
            }
        }
        return RecordObject(members, record);
    }

    RecordResult<std::string> text(std::string_view key) const {
        const json::Value& member = *HALVOREN_TRY(required(key));
        auto text = json::as_string(member);
        if (!text) {
            return wrong_type(key, "a text");
        }
        return std::move(*text);
    }

    // Absent and null both read as none.
    RecordResult<std::optional<std::string>> optional_text(std::string_view key) const {
        const json::Value* member = find(key);
        if (member == nullptr || member->is_null()) {
            return std::optional<std::string>();
        }
        auto text = json::as_string(*member);
        if (!text) {
            return wrong_type(key, "a text or null");
        }
        return std::optional<std::string>(std::move(*text));
    }

    RecordResult<std::uint32_t> u32(std::string_view key) const {
        const auto number = json::as_u32(*HALVOREN_TRY(required(key)));
        if (!number) {
            return wrong_type(key, "an unsigned 32-bit integer");
        }
        return *number;
    }

    RecordResult<std::uint64_t> u64(std::string_view key) const {
        const auto number = json::as_u64(*HALVOREN_TRY(required(key)));
        if (!number) {
            return wrong_type(key, "an unsigned 64-bit integer");
        }
        return *number;
    }

    // A missing list reads as empty when `missing_is_empty`; null is never a list.
    RecordResult<const Array*> array(std::string_view key, bool missing_is_empty = false) const {
        static const Array empty;
        const json::Value* member = find(key);
        if (member == nullptr && missing_is_empty) {
            return &empty;
        }
        if (member == nullptr) {
            return missing(key);
        }
        if (!member->is_array()) {
            return wrong_type(key, "a list");
        }
        return &member->get_ref<const Array&>();
    }

    RecordResult<const Object*> object(std::string_view key) const {
        const json::Value& member = *HALVOREN_TRY(required(key));
        if (!member.is_object()) {
            return wrong_type(key, "an object");
        }
        return &member.get_ref<const Object&>();
    }

private:
    RecordObject(const Object& members, std::string_view record)
        : members_(&members), record_(record) {}

    const json::Value* find(std::string_view key) const {
        const auto found = members_->find(key);
        return found == members_->end() ? nullptr : &found->second;
    }

    RecordResult<const json::Value*> required(std::string_view key) const {
        const json::Value* member = find(key);
        if (member == nullptr) {
            return missing(key);
        }
        return member;
    }

    std::unexpected<RecordError> missing(std::string_view key) const {
        return fail(record_, "missing field `" + std::string(key) + "`");
    }

    std::unexpected<RecordError> wrong_type(std::string_view key, std::string_view expected) const {
        return fail(record_, "field `" + std::string(key) + "` must be " + std::string(expected));
    }

    const Object* members_;
    std::string_view record_;
};

RecordResult<Package> read_package(const json::Value& value) {
    const RecordObject record = HALVOREN_TRY(
        RecordObject::open(value, "struct Package",
                           {"url", "sha256", "signature", "size", "kind", "executable",
                            "productCode", "uninstallExecutable", "packageId", "nativeVersion"}));
    Package package;
    package.url = HALVOREN_TRY(record.text("url"));
    package.sha256 = HALVOREN_TRY(record.text("sha256"));
    package.signature = HALVOREN_TRY(record.text("signature"));
    package.size = HALVOREN_TRY(record.u64("size"));
    package.kind = HALVOREN_TRY(record.text("kind"));
    package.executable = HALVOREN_TRY(record.text("executable"));
    package.product_code = HALVOREN_TRY(record.optional_text("productCode"));
    package.uninstall_executable = HALVOREN_TRY(record.optional_text("uninstallExecutable"));
    package.package_id = HALVOREN_TRY(record.optional_text("packageId"));
    package.native_version = HALVOREN_TRY(record.optional_text("nativeVersion"));
    return package;
}

RecordResult<Release> read_release(const json::Value& value) {
    const RecordObject record = HALVOREN_TRY(RecordObject::open(
        value, "struct Release", {"version", "channel", "notes", "publishedAt", "packages"}));
    Release release;
    release.version = HALVOREN_TRY(record.text("version"));
    release.channel = HALVOREN_TRY(record.text("channel"));
    release.notes = HALVOREN_TRY(record.text("notes"));
    release.published_at = HALVOREN_TRY(record.text("publishedAt"));
    // The parser already kept the later of two equal platform keys.
    const Object& packages = *HALVOREN_TRY(record.object("packages"));
    for (const auto& [platform, package] : packages) {
        release.packages.emplace(platform, HALVOREN_TRY(read_package(package)));
    }
    return release;
}

template <class T>
RecordResult<std::vector<T>> read_list(const Array& items,
                                       RecordResult<T> (*read_item)(const json::Value&)) {
    std::vector<T> list;
    list.reserve(items.size());
    for (const json::Value& item : items) {
        list.push_back(HALVOREN_TRY(read_item(item)));
    }
    return list;
}

RecordResult<Application> read_application(const json::Value& value) {
    const RecordObject record =
        HALVOREN_TRY(RecordObject::open(value, "struct Application",
                                        {"id", "name", "tagline", "description", "category", "icon",
                                         "accent", "webUrl", "status", "releases"}));
    Application application;
    application.id = HALVOREN_TRY(record.text("id"));
    application.name = HALVOREN_TRY(record.text("name"));
    application.tagline = HALVOREN_TRY(record.text("tagline"));
    application.description = HALVOREN_TRY(record.text("description"));
    application.category = HALVOREN_TRY(record.text("category"));
    application.icon = HALVOREN_TRY(record.text("icon"));
    application.accent = HALVOREN_TRY(record.text("accent"));
    application.web_url = HALVOREN_TRY(record.optional_text("webUrl"));
    application.status = HALVOREN_TRY(record.text("status"));
    const Array& releases = *HALVOREN_TRY(record.array("releases", /*missing_is_empty=*/true));
    application.releases = HALVOREN_TRY(read_list(releases, read_release));
    return application;
}

RecordResult<Catalog> read_catalog(const json::Value& value) {
    const RecordObject record = HALVOREN_TRY(
        RecordObject::open(value, "struct Catalog",
                           {"schemaVersion", "revision", "generatedAt", "expiresAt", "apps"}));
    Catalog catalog;
    catalog.schema_version = HALVOREN_TRY(record.u32("schemaVersion"));
    catalog.revision = HALVOREN_TRY(record.u64("revision"));
    catalog.generated_at = HALVOREN_TRY(record.u64("generatedAt"));
    catalog.expires_at = HALVOREN_TRY(record.u64("expiresAt"));
    const Array& apps = *HALVOREN_TRY(record.array("apps"));
    catalog.apps = HALVOREN_TRY(read_list(apps, read_application));
    return catalog;
}

RecordResult<Envelope> read_envelope(const json::Value& value) {
    const RecordObject record =
        HALVOREN_TRY(RecordObject::open(value, "struct Envelope", {"payload", "signature"}));
    Envelope envelope;
    envelope.payload = HALVOREN_TRY(record.text("payload"));
    envelope.signature = HALVOREN_TRY(record.text("signature"));
    return envelope;
}

// Parse errors (syntax, repeated keys, text after the value) name the outermost record.
RecordResult<json::Value> parse_record_text(std::string_view bytes, std::string_view record,
                                            std::string_view later_key_wins_in) {
    auto parsed = json::parse(bytes, {.later_key_wins_in = later_key_wins_in});
    if (!parsed) {
        return fail(record, parsed.error().what);
    }
    return std::move(*parsed);
}

json::OrderedValue package_to_json(const Package& package) {
    json::OrderedValue out = json::OrderedValue::object();
    out["url"] = package.url;
    out["sha256"] = package.sha256;
    out["signature"] = package.signature;
    out["size"] = package.size;
    out["kind"] = package.kind;
    out["executable"] = package.executable;
    out["productCode"] = json::nullable(package.product_code);
    out["uninstallExecutable"] = json::nullable(package.uninstall_executable);
    out["packageId"] = json::nullable(package.package_id);
    out["nativeVersion"] = json::nullable(package.native_version);
    return out;
}

json::OrderedValue release_to_json(const Release& release) {
    json::OrderedValue packages = json::OrderedValue::object();
    for (const auto& [platform, package] : release.packages) {
        packages[platform] = package_to_json(package);
    }
    json::OrderedValue out = json::OrderedValue::object();
    out["version"] = release.version;
    out["channel"] = release.channel;
    out["notes"] = release.notes;
    out["publishedAt"] = release.published_at;
    out["packages"] = std::move(packages);
    return out;
}

}  // namespace

RecordResult<Envelope> parse_catalog_envelope(std::string_view bytes) {
    const json::Value value = HALVOREN_TRY(parse_record_text(bytes, "struct Envelope", {}));
    return read_envelope(value);
}

RecordResult<Catalog> parse_catalog(std::string_view bytes) {
    const json::Value value = HALVOREN_TRY(parse_record_text(bytes, "struct Catalog", "packages"));
    return read_catalog(value);
}

json::OrderedValue envelope_to_json(const Envelope& envelope) {
    json::OrderedValue out = json::OrderedValue::object();
    out["payload"] = envelope.payload;
    out["signature"] = envelope.signature;
    return out;
}

json::OrderedValue application_to_json(const Application& application) {
    json::OrderedValue releases = json::OrderedValue::array();
    for (const Release& release : application.releases) {
        releases.push_back(release_to_json(release));
    }
    json::OrderedValue out = json::OrderedValue::object();
    out["id"] = application.id;
    out["name"] = application.name;
    out["tagline"] = application.tagline;
    out["description"] = application.description;
    out["category"] = application.category;
    out["icon"] = application.icon;
    out["accent"] = application.accent;
    out["webUrl"] = json::nullable(application.web_url);
    out["status"] = application.status;
    out["releases"] = std::move(releases);
    return out;
}

json::OrderedValue catalog_to_json(const Catalog& catalog) {
    json::OrderedValue apps = json::OrderedValue::array();
    for (const Application& application : catalog.apps) {
        apps.push_back(application_to_json(application));
    }
    json::OrderedValue out = json::OrderedValue::object();
    out["schemaVersion"] = catalog.schema_version;
    out["revision"] = catalog.revision;
    out["generatedAt"] = catalog.generated_at;
    out["expiresAt"] = catalog.expires_at;
    out["apps"] = std::move(apps);
    return out;
}

}  // namespace halvoren
