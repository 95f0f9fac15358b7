// The signed catalog's five records, their strict readers and their written forms.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/json_record.hpp"

namespace halvoren {

struct Package {
    std::string url;
    std::string sha256;
    std::string signature;
    std::uint64_t size = 0;
    std::string kind;
    std::string executable;
    std::optional<std::string> product_code;
    std::optional<std::string> uninstall_executable;
    std::optional<std::string> package_id;
    std::optional<std::string> native_version;

    bool operator==(const Package&) const = default;
};

struct Release {
    std::string version;
    std::string channel;
    std::string notes;
    std::string published_at;
    std::map<std::string, Package> packages;  // by platform key, ascending byte order

    bool operator==(const Release&) const = default;
};

struct Application {
    std::string id;
    std::string name;
    std::string tagline;
    std::string description;
    std::string category;
    std::string icon;
    std::string accent;
    std::optional<std::string> web_url;
    std::string status;
    std::vector<Release> releases;

    bool operator==(const Application&) const = default;
};

struct Catalog {
    std::uint32_t schema_version = 0;
    std::uint64_t revision = 0;
    std::uint64_t generated_at = 0;
    std::uint64_t expires_at = 0;
    std::vector<Application> apps;

    bool operator==(const Catalog&) const = default;
};

struct Envelope {
    std::string payload;    // Base64 of the catalog's JSON bytes
    std::string signature;  // signature text of the decoded payload

    bool operator==(const Envelope&) const = default;
};

// Why a record could not be read; names the record ("struct Catalog", ...). Never shown to the
// user: each caller has its own message.
using RecordError = json::RecordError;

template <class T>
using RecordResult = json::RecordResult<T>;

RecordResult<Envelope> parse_catalog_envelope(std::string_view bytes);
RecordResult<Catalog> parse_catalog(std::string_view bytes);

// Written forms: declared field order, absent optional texts as null.
json::OrderedValue envelope_to_json(const Envelope& envelope);
json::OrderedValue catalog_to_json(const Catalog& catalog);
json::OrderedValue application_to_json(const Application& application);
// The catalog's object as text, every nested record in the same key order.
void write_catalog(json::TextWriter& out, const Catalog& catalog, json::KeyOrder order);

}  // namespace halvoren
