/*
 * Maps the catalog's records to and from JSON through one field table for each record. The generic
 * reader and writer work from these tables, so a field added to a struct is neither read nor
 * written until its table lists it. Reading takes two stages: the text is parsed into a value,
 * then the strict reader turns that value into the record and its nested records. Writing goes the
 * other way, either to a value or to a text writer.
 */
#include "catalog/records.hpp"

#include <tuple>
#include <utility>

#include "core/command_error.hpp"

namespace halvoren {

// The five records' fields in declared order; the strict reader refuses any other key.
template <>
struct json::RecordTable<Package> {
    // Errors carry this text to say which record failed, and the tests search for it.
    static constexpr std::string_view NAME = "struct Package";
    // The quoted names are the JSON keys, and their order is the order of the written members, so
    // moving a line changes the output bytes. The optional texts may be absent or null on reading.
    static constexpr auto FIELDS = std::tuple{
        field("url", &Package::url),
        field("sha256", &Package::sha256),
        field("signature", &Package::signature),
        field("size", &Package::size),
        field("kind", &Package::kind),
        field("executable", &Package::executable),
        field("productCode", &Package::product_code),
        field("uninstallExecutable", &Package::uninstall_executable),
        field("packageId", &Package::package_id),
        field("nativeVersion", &Package::native_version),
    };
};

template <>
struct json::RecordTable<Release> {
    static constexpr std::string_view NAME = "struct Release";
    // The parser already kept the later of two equal platform keys in `packages`.
    static constexpr auto FIELDS = std::tuple{
        field("version", &Release::version),   field("channel", &Release::channel),
        field("notes", &Release::notes),       field("publishedAt", &Release::published_at),
        field("packages", &Release::packages),
    };
};

template <>
struct json::RecordTable<Application> {
    static constexpr std::string_view NAME = "struct Application";
    // `releases` may be left out, which gives an empty list; a null is still refused.
    static constexpr auto FIELDS = std::tuple{
        field("id", &Application::id),
        field("name", &Application::name),
        field("tagline", &Application::tagline),
        field("description", &Application::description),
        field("category", &Application::category),
        field("icon", &Application::icon),
        field("accent", &Application::accent),
        field("webUrl", &Application::web_url),
        field("status", &Application::status),
        field("releases", &Application::releases, Presence::default_when_absent),
    };
};

template <>
struct json::RecordTable<Catalog> {
    static constexpr std::string_view NAME = "struct Catalog";
    static constexpr auto FIELDS = std::tuple{
        field("schemaVersion", &Catalog::schema_version),
        field("revision", &Catalog::revision),
        field("generatedAt", &Catalog::generated_at),
        field("expiresAt", &Catalog::expires_at),
        field("apps", &Catalog::apps),
    };
};

template <>
struct json::RecordTable<Envelope> {
    static constexpr std::string_view NAME = "struct Envelope";
    static constexpr auto FIELDS = std::tuple{
        field("payload", &Envelope::payload),
        field("signature", &Envelope::signature),
    };
};

namespace {

// Parse errors (syntax, repeated keys, text after the value) name the outermost record.
template <class Record>
RecordResult<Record> parse_record(std::string_view bytes, std::string_view later_key_wins_in) {
    // Repeated keys are refused at this stage, except directly inside the member named by
    // `later_key_wins_in`, where the last value stays.
    auto parsed = json::parse(bytes, {.later_key_wins_in = later_key_wins_in});
    if (!parsed) {
        return json::record_failure(json::RecordTable<Record>::NAME, parsed.error().what);
    }
    return json::read_record<Record>(*parsed, json::STRICT_RECORD);
}

}  // namespace

RecordResult<Envelope> parse_catalog_envelope(std::string_view bytes) {
    // No member of the envelope gets that exception.
    return parse_record<Envelope>(bytes, {});
}

RecordResult<Catalog> parse_catalog(std::string_view bytes) {
    // Two equal platform keys keep the later package; a repeated key within a package, or a second
    // "packages" member, is still an error.
    return parse_record<Catalog>(bytes, "packages");
}

json::OrderedValue envelope_to_json(const Envelope& envelope) {
    return json::write_record(envelope);
}

json::OrderedValue application_to_json(const Application& application) {
    return json::write_record(application);
}

json::OrderedValue catalog_to_json(const Catalog& catalog) { return json::write_record(catalog); }

void write_catalog(json::TextWriter& out, const Catalog& catalog, json::KeyOrder order) {
    // The caller picks the key order here, while the value forms above keep the declared one.
    json::write_record(out, catalog, order);
}

}  // namespace halvoren
