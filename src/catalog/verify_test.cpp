/*
 * Feeds verify_catalog with catalogs that are built in memory, altered and signed with test keys,
 * and compares the resulting message with the expected one. The table tests list Case rows, and
 * run applies each row's edits in three stages: to the JSON, to the bytes before signing, and to
 * the envelope after signing. The stage decides the outcome, since an edit made before signing is
 * covered by the signature and reaches the parser, while a payload edit made afterwards does not
 * get past the signature check. The clock stands still at NOW except in the one test that makes it
 * tick. The closing fixture swaps the in-process signer for the minisign command, so that real key
 * and signature files are exercised too.
 */
#include "catalog/verify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native_tool.hpp"
#include "product_config.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "test_folder.hpp"
#include "test_signer.hpp"

namespace halvoren {
namespace {

using testing::SignOptions;
using testing::TestSigner;

constexpr std::uint64_t NOW = 1767225600;  // 2026-01-01T00:00:00Z
// Serves both as the revision in valid_catalog and as the default minimum in Case, so rows that
// leave both alone sit exactly on the lowest accepted revision.
constexpr std::uint64_t REVISION = 10;

// Not a message of the verifier: run returns it when verification succeeds. The texts below are
// spelled out again rather than shared with verify.cpp, so a change of wording there makes these
// tests fail.
constexpr const char* ok = "ok";
constexpr const char* not_base64 = "El catálogo no es válido.";
constexpr const char* too_large = "El catálogo supera el tamaño permitido.";
constexpr const char* not_configured =
    "La distribución firmada todavía no está configurada en esta edición del Launcher.";
constexpr const char* bad_signature_text = "La firma no es válida.";
constexpr const char* foreign = "La firma del catálogo no pertenece a Halvoren.";
constexpr const char* format = "El formato del catálogo no es compatible.";
constexpr const char* limits =
    "El catálogo ha caducado o intenta retroceder a una revisión anterior.";
constexpr const char* invalid_app = "El catálogo contiene una aplicación no válida.";
constexpr const char* too_many_releases = "Demasiadas versiones en el catálogo.";
constexpr const char* bad_version = "La versión publicada no es válida.";
constexpr const char* bad_channel = "Canal de publicación desconocido.";
constexpr const char* bad_url = "La URL no es válida.";
constexpr const char* not_plain_https = "Solo se permiten direcciones HTTPS sin credenciales.";
constexpr const char* not_ours = "El enlace no pertenece a Halvoren.";
constexpr const char* metadata = "El paquete publicado no tiene metadatos válidos.";

// Captures the seconds by value, so the clock stays usable after this function returns and gives
// the same instant at every reading.
Clock fixed_clock(std::uint64_t seconds) {
    return [seconds] {
        return std::chrono::system_clock::time_point(
            std::chrono::seconds(static_cast<std::int64_t>(seconds)));
    };
}

// Built from the configured domain, so the links that must be accepted follow the product
// configuration instead of a fixed host name.
std::string service_link(std::string_view path) {
    return "https://" + std::string(product::SERVICE_DOMAIN) + std::string(path);
}

// A small catalog that passes every check at `now`: one application with one release that has a
// Windows and a Linux package.
json::Value valid_catalog() {
    // Static, so the signing is done once and reused by every later call. It covers arbitrary
    // bytes: verify_catalog is never given an installer, so neither this signature nor the digest
    // below can be compared with a real package.
    static const std::string package_signature = TestSigner().signature_text("installer bytes");
    // 64 hexadecimal digits, the length of a SHA-256 digest written as text.
    const std::string sha256(64, 'a');
    json::Value windows = {
        {"url", "https://downloads.example.com/sample/1.2.0/sample.msi"},
        {"sha256", sha256},
        {"signature", package_signature},
        {"size", 1000},
        {"kind", "msi"},
        {"executable", "$LOCALAPPDATA/Sample/sample.exe"},
        {"productCode", "{12345678-9ABC-DEF0-1234-56789ABCDEF0}"},
    };
    json::Value linux = {
        {"url", "https://downloads.example.com/sample/1.2.0/sample.deb"},
        {"sha256", sha256},
        {"signature", package_signature},
        {"size", 1000},
        {"kind", "deb"},
        {"executable", "$MANAGED/sample/sample"},
        {"packageId", "sample-app"},
    };
    json::Value release = {
        {"version", "1.2.0"},
        {"channel", "stable"},
        {"notes", "Primera versión."},
        {"publishedAt", "2026-01-01"},
        {"packages", {{"windows-x86_64", windows}, {"linux-x86_64", linux}}},
    };
    // The icon starts with "/apps/", so it skips the URL check, and webUrl lies on the service
    // domain, as require_service_link demands. Rows that test either rule replace just that field.
    json::Value app = {
        {"id", "sample-app"},
        {"name", "Sample"},
        {"tagline", "Una aplicación de ejemplo."},
        {"description", "Sirve para las pruebas."},
        {"category", "tools"},
        {"icon", "/apps/sample.png"},
        {"accent", "#3366ff"},
        {"webUrl", service_link("/sample")},
        {"status", "published"},
        {"releases", json::Value::array({release})},
    };
    // The times leave room on both sides of NOW: generated an hour earlier, expiring 604800
    // seconds (seven days) later. A row can therefore move one of them to its boundary without
    // disturbing the other check.
    return {
        {"schemaVersion", 1},
        {"revision", REVISION},
        {"generatedAt", NOW - 3600},
        {"expiresAt", NOW + 7 * 86400},
        {"apps", json::Value::array({app})},
    };
}

// Returns a reference into the catalog, so edits happen in place. The reference must not be kept
// across a call that replaces the "apps" array.
json::Value& first_app(json::Value& catalog) { return catalog["apps"][0]; }
json::Value& first_release(json::Value& catalog) { return first_app(catalog)["releases"][0]; }

// Sets one field of the first application, or of its first release.
std::function<void(json::Value&)> app_field(const char* key, json::Value value) {
    // The value is copied into the closure but the key is kept as a bare pointer, so callers must
    // pass text that outlives the closure, such as the string literals used in the tables.
    return [key, value](json::Value& c) { first_app(c)[key] = value; };
}
std::function<void(json::Value&)> release_field(const char* key, json::Value value) {
    return [key, value](json::Value& c) { first_release(c)[key] = value; };
}

// `count` copies of the first application, with distinct ids.
std::function<void(json::Value&)> apps(std::size_t count) {
    return [count](json::Value& c) {
        // A copy, not a reference: the next line discards the array that holds the original.
        const json::Value app = first_app(c);
        c["apps"] = json::Value::array();
        for (std::size_t i = 0; i < count; ++i) {
            c["apps"].push_back(app);
            // Ids run from "app-0" to "app-199" for a count of 200. Without this every copy would
            // share one id and be refused as a duplicate instead of reaching the limit under test.
            // A count of 0 leaves an empty array.
            c["apps"].back()["id"] = "app-" + std::to_string(i);
        }
    };
}

// `count` copies of the first release.
std::function<void(json::Value&)> releases(std::size_t count) {
    return [count](json::Value& c) {
        // Copied before the array is replaced, as in apps. The copies keep the same version
        // number, which is accepted because check_release looks at one release at a time and does
        // not compare it with its neighbours.
        const json::Value release = first_release(c);
        first_app(c)["releases"] = json::Value::array();
        for (std::size_t i = 0; i < count; ++i) {
            first_app(c)["releases"].push_back(release);
        }
    };
}

// Trailing JSON white space up to `size` bytes in all.
std::function<void(std::string&)> pad_to(std::size_t size) {
    // The size must not be below the payload's current length, or resize would cut the JSON short
    // instead of padding it. It runs before signing, so the spaces are covered by the signature.
    return [size](std::string& payload) { payload.resize(size, ' '); };
}

// Base64 of `bytes`, with a long run of trailing spaces encoded by repetition: the same text as
// base64::encode, made quickly enough for the 4 MiB cases under the sanitizers.
std::string encode(std::string_view bytes) {
    const std::size_t body = bytes.find_last_not_of(' ') + 1;  // 0 when all spaces
    // Rounds body up to a multiple of 3, because Base64 turns 3 bytes into 4 characters and adds
    // "=" only for an incomplete group. With body 10 the remainder is 1, so 2 is added and head is
    // 12; with body 12 the outer remainder turns 3 into 0 and head stays 12.
    const std::size_t head = body + (3 - body % 3) % 3;
    // Too few trailing spaces to gain anything, for example 11 bytes with head 12. The early
    // return also keeps the unsigned subtraction below from wrapping around.
    if (head >= bytes.size()) {
        return base64::encode(bytes);
    }
    // For 20 bytes with head 12, 8 spaces remain: 2 full groups are appended as text and the last
    // 2 bytes go through base64::encode.
    const std::size_t space_groups = (bytes.size() - head) / 3;
    std::string text = base64::encode(bytes.substr(0, head));
    text.reserve(text.size() + space_groups * 4 + 4);
    for (std::size_t i = 0; i < space_groups; ++i) {
        text += "ICAg";  // three spaces
    }
    // The tail holds 0 to 2 bytes and is the only part that may end in "=", so the joined text
    // stays valid Base64.
    return text + base64::encode(bytes.substr(head + space_groups * 3));
}

std::string with_payload_byte_changed(std::string_view payload_text) {
    std::string payload = *base64::decode(payload_text);
    // Changes the case of one letter inside a string, so the length stays the same and the JSON
    // stays well formed. That leaves the signature as the check that must refuse it. The payload
    // has to contain "Sample", because the result of find is used as an index without a test.
    payload[payload.find("Sample")] = 's';
    return base64::encode(payload);
}

// The defaults describe a catalog that passes, so a row states only what differs from that.
// Designated initializers must follow the order of these fields, which is also roughly the order
// in which run uses them. An empty key_text is not the same as none: it passes an empty key,
// whereas nullopt falls back to the test signer's.
struct Case {
    const char* name;
    std::function<void(json::Value&)> edit_catalog = nullptr;
    std::function<void(std::string&)> edit_payload = nullptr;  // the bytes, before signing
    unsigned char signer_seed = 1;
    SignOptions sign = {};
    std::function<void(Envelope&)> edit_envelope = nullptr;  // after signing
    std::optional<std::string> key_text = std::nullopt;      // instead of the signer's key
    std::uint64_t minimum_revision = REVISION;
    bool allow_expired = false;
    const char* expected = ok;
};

// Signs the case's payload, verifies its envelope at `now`, and gives the message or "ok". A
// catalog that passes must come back exactly as the payload holds it.
std::string run(const Case& c) {
    // Built afresh for each row, so one row's edits cannot leak into the next.
    json::Value catalog = valid_catalog();
    if (c.edit_catalog) {
        c.edit_catalog(catalog);
    }
    std::string payload = *json::write_compact(catalog);
    if (c.edit_payload) {
        c.edit_payload(payload);
    }
    // The payload text and the signature are made from the same bytes. Rows that want them to
    // disagree do so in edit_envelope, which runs after this.
    Envelope envelope{
        .payload = encode(payload),
        .signature = TestSigner(c.signer_seed).signature_text(payload, c.sign),
    };
    if (c.edit_envelope) {
        c.edit_envelope(envelope);
    }
    // The key is that of the default TestSigner whatever signer_seed says. Seed 1 matches it, so a
    // row with seed 2 is signed by a stranger without having to supply a key. The key string is a
    // temporary that lives until the call has returned, which is as long as the string_view
    // parameter needs it.
    const auto verified =
        verify_catalog(envelope, c.minimum_revision, c.allow_expired,
                       c.key_text.value_or(TestSigner().public_key_text()), fixed_clock(NOW));
    if (!verified) {
        // Checked for every refused row, whatever its message: errors from verify_catalog carry a
        // text but no status.
        EXPECT_FALSE(verified.error().status.has_value());
        return verified.error().message;
    }
    // Trailing padding changes nothing the reader keeps; leaving it out saves a second 4 MiB read.
    const auto unpadded = std::string_view(payload).substr(0, payload.find_last_not_of(' ') + 1);
    EXPECT_EQ(*verified, parse_catalog(unpadded).value());
    return ok;
}

// Rows with two faults pin the order of the checks. A broken payload with an empty key must report
// the payload, and a blank key with an unreadable signature must report the key. The rows that add
// text after the catalog show the strict reader at work: a correctly signed " x" is refused as a
// format error, while a signed line feed is plain JSON white space and passes.
TEST(VerifyCatalog, DecodingSizeAndSignature) {
    // The row without padding needs a payload whose Base64 really ends in "=". It adds spaces
    // until the length leaves remainder 1 when divided by 3: a remainder of 0 adds 1, a remainder
    // of 1 adds none and a remainder of 2 adds 2. The encoded text then ends in "==", which the
    // envelope edit cuts off at the first "=".
    const Case cases[] = {
        {.name = "valid catalog"},
        // The payload's Base64 is read strictly: no white space, not even around it.
        {.name = "white space around the payload text",
         .edit_envelope = [](Envelope& e) { e.payload = " \n" + e.payload + "\r\n\t"; },
         .expected = not_base64},
        {.name = "a space before the payload text",
         .edit_envelope = [](Envelope& e) { e.payload = " " + e.payload; },
         .expected = not_base64},
        {.name = "a line break after the payload text",
         .edit_envelope = [](Envelope& e) { e.payload += "\n"; },
         .expected = not_base64},
        {.name = "line break inside the Base64",
         .edit_envelope = [](Envelope& e) { e.payload.insert(8, "\n"); },
         .expected = not_base64},
        {.name = "Base64 without its padding",
         .edit_payload = [](std::string& p) { p.resize(p.size() + (4 - p.size() % 3) % 3, ' '); },
         .edit_envelope = [](Envelope& e) { e.payload.resize(e.payload.find('=')); },
         .expected = not_base64},
        {.name = "payload of exactly the limit", .edit_payload = pad_to(CATALOG_PAYLOAD_LIMIT)},
        {.name = "payload one byte over the limit",
         .edit_payload = pad_to(CATALOG_PAYLOAD_LIMIT + 1),
         .expected = too_large},
        {.name = "payload changed by one byte after signing",
         .edit_envelope = [](Envelope& e) { e.payload = with_payload_byte_changed(e.payload); },
         .expected = foreign},
        {.name = "signed by another key", .signer_seed = 2, .expected = foreign},
        {.name = "signed by another key that carries our key id",
         .signer_seed = 2,
         .sign = {.key_id = TestSigner().key_id()},
         .expected = foreign},
        {.name = "our key, another key id",
         .sign = {.key_id = {{1, 2, 3, 4, 5, 6, 7, 8}}},
         .expected = foreign},
        {.name = "legacy signature over the data itself",
         .sign = {.legacy = true},
         .expected = foreign},
        {.name = "trusted comment altered after signing",
         .sign = {.carried_trusted_comment = "timestamp:1767225600\tfile:other.json\thashed"},
         .expected = foreign},
        {.name = "broken global signature",
         .sign = {.wrong_global_signature = true},
         .expected = foreign},
        {.name = "signature file with CR LF line ends", .sign = {.crlf = true}},
        {.name = "signature text not a signature",
         .edit_envelope = [](Envelope& e) { e.signature = base64::encode("hello\n"); },
         .expected = bad_signature_text},
        {.name = "no release key configured", .key_text = "", .expected = not_configured},
        {.name = "the key is loaded before the signature is read",
         .edit_envelope = [](Envelope& e) { e.signature = "not Base64"; },
         .key_text = " \n",
         .expected = not_configured},
        {.name = "the payload is decoded before the key is loaded",
         .edit_envelope = [](Envelope& e) { e.payload += "!"; },
         .key_text = "",
         .expected = not_base64},
        {.name = "extra key in the signed catalog",
         .edit_catalog = [](json::Value& c) { c["extra"] = 1; },
         .expected = format},
        {.name = "extra key in a signed package",
         .edit_catalog =
             [](json::Value& c) { first_release(c)["packages"]["linux-x86_64"]["x"] = 1; },
         .expected = format},
        {.name = "signed text after the catalog",
         .edit_payload = [](std::string& p) { p += " x"; },
         .expected = format},
        {.name = "a line feed after the catalog",
         .edit_payload = [](std::string& p) { p += '\n'; }},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row, and
    // SCOPED_TRACE puts the row's name in the report.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c), c.expected);
    }
}

// Most limits are tested as a pair, the last accepted value and the first refused one. The skew,
// for instance, passes at NOW + 300 and fails at NOW + 301. The same expiry time is refused or
// accepted depending on allow_expired alone, and an expiry of 0 shows that the flag sets no bound
// on the age.
TEST(VerifyCatalog, CatalogLimits) {
    const Case cases[] = {
        {.name = "revision equal to the minimum", .minimum_revision = REVISION},
        {.name = "revision one below the minimum",
         .minimum_revision = REVISION + 1,
         .expected = limits},
        {.name = "schema version 2",
         .edit_catalog = [](json::Value& c) { c["schemaVersion"] = 2; },
         .expected = limits},
        {.name = "schema version 0",
         .edit_catalog = [](json::Value& c) { c["schemaVersion"] = 0; },
         .expected = limits},
        {.name = "200 applications", .edit_catalog = apps(MAX_CATALOG_APPS)},
        {.name = "201 applications",
         .edit_catalog = apps(MAX_CATALOG_APPS + 1),
         .expected = limits},
        {.name = "no applications", .edit_catalog = apps(0)},
        {.name = "generated at the tolerated skew",
         .edit_catalog = [](json::Value& c) { c["generatedAt"] = NOW + CATALOG_CLOCK_SKEW; }},
        {.name = "generated one second beyond the skew",
         .edit_catalog = [](json::Value& c) { c["generatedAt"] = NOW + CATALOG_CLOCK_SKEW + 1; },
         .expected = limits},
        {.name = "expires in one second",
         .edit_catalog = [](json::Value& c) { c["expiresAt"] = NOW + 1; }},
        {.name = "expires this second, refresh",
         .edit_catalog = [](json::Value& c) { c["expiresAt"] = NOW; },
         .expected = limits},
        {.name = "expires this second, start-up",
         .edit_catalog = [](json::Value& c) { c["expiresAt"] = NOW; },
         .minimum_revision = 0,
         .allow_expired = true},
        {.name = "expired long ago, start-up",
         .edit_catalog = [](json::Value& c) { c["expiresAt"] = 0; },
         .allow_expired = true},
        {.name = "the limits come before the applications",
         .edit_catalog =
             [](json::Value& c) {
                 // Two faults at once: the empty id would give the invalid application message if
                 // the applications were checked first.
                 c["schemaVersion"] = 2;
                 first_app(c)["id"] = "";
             },
         .expected = limits},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c), c.expected);
    }
}

TEST(VerifyCatalog, Applications) {
    std::string name_100;
    // "ñ" takes two bytes in UTF-8, so 50 of them fill the 100 bytes of MAX_APP_NAME_LENGTH
    // exactly. Adding one "a" gives 101 bytes but only 51 letters, so a limit counted in
    // characters would wrongly let that row pass.
    for (int i = 0; i < 50; ++i) {
        name_100 += "ñ";
    }
    // The icon rows separate two routes. Anything that starts with "/apps/" is accepted without
    // looking at the rest, while "/apps.png" and "apps/icon.png" miss that prefix, go to the URL
    // parser and fail there. A null webUrl and a missing "releases" key both pass, since there is
    // then no link to check and no release to visit.
    const Case cases[] = {
        {.name = "id of 64 bytes", .edit_catalog = app_field("id", std::string(64, 'a'))},
        {.name = "empty id", .edit_catalog = app_field("id", ""), .expected = invalid_app},
        {.name = "id of 65 bytes",
         .edit_catalog = app_field("id", std::string(65, 'a')),
         .expected = invalid_app},
        {.name = "id with a capital letter",
         .edit_catalog = app_field("id", "Sample-app"),
         .expected = invalid_app},
        {.name = "id with an underscore",
         .edit_catalog = app_field("id", "sample_app"),
         .expected = invalid_app},
        {.name = "the same id twice",
         .edit_catalog =
             [](json::Value& c) {
                 // Gives app-0, app-1 and app-2. Renaming the last one puts another application
                 // between the two equal ids, so comparing neighbours would not be enough to find
                 // the duplicate.
                 apps(3)(c);
                 c["apps"][2]["id"] = "app-0";
             },
         .expected = invalid_app},
        {.name = "name of 50 two-byte letters", .edit_catalog = app_field("name", name_100)},
        {.name = "name of 101 bytes",
         .edit_catalog = app_field("name", name_100 + "a"),
         .expected = invalid_app},
        {.name = "status coming_soon", .edit_catalog = app_field("status", "coming_soon")},
        {.name = "status web", .edit_catalog = app_field("status", "web")},
        {.name = "status with a capital letter",
         .edit_catalog = app_field("status", "Published"),
         .expected = invalid_app},
        {.name = "no web link", .edit_catalog = app_field("webUrl", nullptr)},
        {.name = "web link on a subdomain",
         .edit_catalog =
             app_field("webUrl", "https://www." + std::string(product::SERVICE_DOMAIN) + "/x")},
        {.name = "web link on another domain",
         .edit_catalog = app_field("webUrl", "https://example.com/sample"),
         .expected = not_ours},
        {.name = "web link over http",
         .edit_catalog = app_field("webUrl", "http://" + std::string(product::SERVICE_DOMAIN)),
         .expected = not_plain_https},
        {.name = "icon under /apps/ whatever follows",
         .edit_catalog = app_field("icon", "/apps/../\\ not a URL %zz")},
        {.name = "icon at an HTTPS address",
         .edit_catalog = app_field("icon", "https://cdn.example.com/icon.png")},
        {.name = "icon over http",
         .edit_catalog = app_field("icon", "http://cdn.example.com/icon.png"),
         .expected = not_plain_https},
        {.name = "icon with a user name",
         .edit_catalog = app_field("icon", "https://user@cdn.example.com/icon.png"),
         .expected = not_plain_https},
        {.name = "icon on port 8443",
         .edit_catalog = app_field("icon", "https://cdn.example.com:8443/icon.png"),
         .expected = not_plain_https},
        {.name = "icon on port 443",
         .edit_catalog = app_field("icon", "https://cdn.example.com:443/icon.png")},
        {.name = "icon path that only begins like /apps/",
         .edit_catalog = app_field("icon", "/apps.png"),
         .expected = bad_url},
        {.name = "icon path without its leading slash",
         .edit_catalog = app_field("icon", "apps/icon.png"),
         .expected = bad_url},
        {.name = "application without releases",
         .edit_catalog = [](json::Value& c) { first_app(c).erase("releases"); }},
        {.name = "100 releases", .edit_catalog = releases(MAX_APP_RELEASES)},
        {.name = "101 releases",
         .edit_catalog = releases(MAX_APP_RELEASES + 1),
         .expected = too_many_releases},
        // Order: each application's checks run in turn, and the first failure wins.
        {.name = "status before the web link",
         .edit_catalog =
             [](json::Value& c) {
                 // Each value is wrong by itself, with a different message, so the expected text
                 // shows which check ran first. The rows below use the same method.
                 first_app(c)["status"] = "Web";
                 first_app(c)["webUrl"] = "https://example.com/";
             },
         .expected = invalid_app},
        {.name = "web link before the icon",
         .edit_catalog =
             [](json::Value& c) {
                 first_app(c)["webUrl"] = "https://example.com/";
                 first_app(c)["icon"] = "http://cdn.example.com/icon.png";
             },
         .expected = not_ours},
        {.name = "icon before the number of releases",
         .edit_catalog =
             [](json::Value& c) {
                 releases(MAX_APP_RELEASES + 1)(c);
                 first_app(c)["icon"] = "http://cdn.example.com/icon.png";
             },
         .expected = not_plain_https},
        {.name = "number of releases before their contents",
         .edit_catalog =
             [](json::Value& c) {
                 // The version must be broken before the copies are made, so that all 101 releases
                 // carry the fault. Even the first one would then give the version error if the
                 // contents were read before the count.
                 first_release(c)["version"] = "1.0";
                 releases(MAX_APP_RELEASES + 1)(c);
             },
         .expected = too_many_releases},
        {.name = "the first application's release before the second application's id",
         .edit_catalog =
             [](json::Value& c) {
                 // This must run first, since it rebuilds the array that the next two lines edit.
                 // The bad channel sits in the first application and the bad id in the second:
                 // checking all ids before any release would report the id instead.
                 apps(2)(c);
                 c["apps"][0]["releases"][0]["channel"] = "nightly";
                 c["apps"][1]["id"] = "App";
             },
         .expected = bad_channel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c), c.expected);
    }
}

TEST(VerifyCatalog, ReleasesAndPackages) {
    // The returned closure outlives this call, so it captures by copy. As in app_field, the two
    // names are copied as pointers and must be literals or live as long.
    const auto package = [](const char* platform, const char* key, json::Value value) {
        return [=](json::Value& c) { first_release(c)["packages"][platform][key] = value; };
    };
    // The pre-release row keeps the channel "stable" and still passes, because the version and the
    // channel are judged separately. An empty "packages" object passes too, as the loop over
    // packages then has nothing to visit.
    const Case cases[] = {
        {.name = "version with two numbers",
         .edit_catalog = release_field("version", "1.0"),
         .expected = bad_version},
        {.name = "version with a leading v",
         .edit_catalog = release_field("version", "v1.0.0"),
         .expected = bad_version},
        {.name = "version with a leading zero",
         .edit_catalog = release_field("version", "01.0.0"),
         .expected = bad_version},
        {.name = "version with a pre-release part",
         .edit_catalog = release_field("version", "1.0.0-beta.1")},
        {.name = "channel beta", .edit_catalog = release_field("channel", "beta")},
        {.name = "channel with a capital letter",
         .edit_catalog = release_field("channel", "Stable"),
         .expected = bad_channel},
        {.name = "version before channel",
         .edit_catalog =
             [](json::Value& c) {
                 first_release(c)["version"] = "1.0";
                 first_release(c)["channel"] = "Beta";
             },
         .expected = bad_version},
        {.name = "channel before packages",
         .edit_catalog =
             [](json::Value& c) {
                 // An msi under a Linux key is a metadata error by itself, as a later row shows,
                 // so the channel message proves that the packages had not been reached.
                 first_release(c)["channel"] = "Beta";
                 first_release(c)["packages"]["linux-x86_64"]["kind"] = "msi";
             },
         .expected = bad_channel},
        {.name = "no packages", .edit_catalog = release_field("packages", json::Value::object())},
        {.name = "msi under a Linux key",
         .edit_catalog = package("linux-x86_64", "kind", "msi"),
         .expected = metadata},
        {.name = "package for a system the launcher does not run on",
         .edit_catalog =
             [](json::Value& c) {
                 auto& packages = first_release(c)["packages"];
                 // A full copy of a package that is valid under its own key, so the platform name
                 // is the only thing wrong with it.
                 packages["freebsd-x86_64"] = packages["linux-x86_64"];
             },
         .expected = metadata},
        {.name = "package address over http",
         .edit_catalog = package("windows-x86_64", "url", "http://downloads.example.com/a.msi"),
         .expected = not_plain_https},
        {.name = "packages in ascending key order",
         .edit_catalog =
             [](json::Value& c) {
                 auto& packages = first_release(c)["packages"];
                 // The faulty Windows entry is already in place when the darwin entry is added.
                 // Visiting packages in the order they were added would therefore end with the
                 // metadata message; in key order darwin comes before linux and windows, and its
                 // ftp address is reported.
                 packages["windows-x86_64"]["kind"] = "deb";
                 packages["darwin-aarch64"] = packages["linux-x86_64"];
                 packages["darwin-aarch64"]["url"] = "ftp://downloads.example.com/a.pkg";
             },
         .expected = not_plain_https},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c), c.expected);
    }
}

// Each time check reads the clock for itself: with a clock that moves on by a second at every
// read, a catalog generated at the first reading's skew limit passes that check, and one that
// expires a second after the first reading has expired by the second.
TEST(VerifyCatalog, EachTimeCheckReadsTheClockAnew) {
    json::Value catalog = valid_catalog();
    catalog["generatedAt"] = NOW + CATALOG_CLOCK_SKEW;
    catalog["expiresAt"] = NOW + 1;
    const std::string payload = *json::write_compact(catalog);
    const Envelope envelope{base64::encode(payload), TestSigner().signature_text(payload)};
    // A factory rather than a clock: each call starts a new count at 0. The count sits behind a
    // shared_ptr, so copies of one clock go on counting together instead of each starting again.
    const auto ticking = [] {
        auto reads = std::make_shared<std::uint64_t>(0);
        return [reads] {
            // The increment comes after the read, so the first reading is NOW and the second NOW +
            // 1. The catalog's generatedAt of NOW + 300 just passes the first, and its expiresAt
            // of NOW + 1 is no longer ahead of the second.
            return std::chrono::system_clock::time_point(
                std::chrono::seconds(static_cast<std::int64_t>(NOW + (*reads)++)));
        };
    };
    const auto key = TestSigner().public_key_text();

    const auto refreshed = verify_catalog(envelope, 0, false, key, ticking());
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error().message, limits);
    // The control: the same envelope passes when the clock stands still, so the refusal above came
    // from the second reading and not from the catalog itself.
    EXPECT_TRUE(verify_catalog(envelope, 0, false, key, fixed_clock(NOW)).has_value());
}

// Catalogs signed by the minisign tool itself.
class VerifyCatalogMinisign : public ::testing::Test {
protected:
    static bool minisign(const std::vector<std::string>& arguments) {
        return testing::run_native_tool("minisign", arguments);
    }
    static std::string at(const std::filesystem::path& path) { return testing::native_path(path); }

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a machine without the tool
        // gets this one message instead of a chain of later errors.
        ASSERT_TRUE(minisign({"-v"})) << "the minisign tool is missing: run scripts/setup.sh";
        payload_ = *json::write_compact(valid_catalog());
        // The tool signs this file, while the tests encode payload_ itself. Both must hold the
        // same bytes, or the signature would not match.
        testing::write_test_file(folder_ / "catalog.json", payload_);
        // "-G" creates a key pair and "-W" leaves the secret key without a password, so neither
        // this step nor the later signing stops to ask for one. Each test has its own fixture
        // object and so its own keys.
        ASSERT_TRUE(minisign({"-G", "-W", "-p", at(folder_ / "pub"), "-s", at(folder_ / "sec")}));
        // The whole public key file is encoded, including its comment line, as that is the form
        // the key text takes.
        key_text_ = base64::encode(testing::read_test_file(folder_ / "pub"));
    }

    // Signs the payload with the tool's key; `extra` adds options such as "-l".
    std::string signature_text(const std::vector<std::string>& extra) {
        const auto signature_file = folder_ / "catalog.json.minisig";
        std::vector<std::string> arguments = {"-S"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.insert(arguments.end(),
                         {"-s", at(folder_ / "sec"), "-m", at(folder_ / "catalog.json"), "-x",
                          at(signature_file), "-t", "catalog revision 10"});
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a string.
        EXPECT_TRUE(minisign(arguments));
        return base64::encode(testing::read_test_file(signature_file));
    }

    testing::TestFolder folder_;
    std::string payload_;
    std::string key_text_;
};

// Shows that files written by the real tool pass from end to end, which the in-process signer
// cannot prove by itself.
TEST_F(VerifyCatalogMinisign, ToolSignatureVerifies) {
    const Envelope envelope{base64::encode(payload_), signature_text({})};
    const auto verified = verify_catalog(envelope, REVISION, false, key_text_, fixed_clock(NOW));
    ASSERT_TRUE(verified.has_value()) << verified.error().message;
    EXPECT_EQ(*verified, parse_catalog(payload_).value());

    // The same signature under the test signer's key is someone else's.
    const auto other =
        verify_catalog(envelope, REVISION, false, TestSigner().public_key_text(), fixed_clock(NOW));
    // Only the key differs from the call above, so this refusal comes from the signature check.
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().message, foreign);
}

TEST_F(VerifyCatalogMinisign, ToolLegacySignatureIsRefused) {
    // With "-l" the tool signs the data itself instead of its hash. The key is the right one and
    // the payload is unchanged, so the older format alone is the reason for the refusal.
    const Envelope envelope{base64::encode(payload_), signature_text({"-l"})};
    const auto verified = verify_catalog(envelope, REVISION, false, key_text_, fixed_clock(NOW));
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().message, foreign);
}

}  // namespace
}  // namespace halvoren
