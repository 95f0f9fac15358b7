/*
 * Turns an envelope into a catalog by decoding the payload, checking its signature, parsing it and
 * then walking limits, applications and releases, stopping at the first failure. The order carries
 * the design: the bytes are not parsed until the signature over those same bytes has passed, and
 * the limits bound the catalog before the loop over its applications. HALVOREN_TRY hands a
 * helper's error up to verify_catalog. The set of ids already seen is the only state that
 * applications share.
 */
#include "catalog/verify.hpp"

#include <string>
#include <unordered_set>
#include <utility>

#include "catalog/app_id.hpp"
#include "catalog/package_rules.hpp"
#include "catalog/release_key.hpp"
#include "support/base64.hpp"
#include "support/link_policy.hpp"
#include "support/semver.hpp"

namespace halvoren {
namespace {

constexpr std::string_view NOT_BASE64_MESSAGE = "El catálogo no es válido.";
constexpr std::string_view TOO_LARGE_MESSAGE = "El catálogo supera el tamaño permitido.";
constexpr std::string_view FOREIGN_SIGNATURE_MESSAGE =
    "La firma del catálogo no pertenece a Halvoren.";
// Covers all five conditions in check_limits, so a wrong schema version or too many applications
// gives this text too.
constexpr std::string_view LIMITS_MESSAGE =
    "El catálogo ha caducado o intenta retroceder a una revisión anterior.";
constexpr std::string_view INVALID_APP_MESSAGE = "El catálogo contiene una aplicación no válida.";
constexpr std::string_view TOO_MANY_RELEASES_MESSAGE = "Demasiadas versiones en el catálogo.";
constexpr std::string_view UNKNOWN_CHANNEL_MESSAGE = "Canal de publicación desconocido.";

// Whether the payload bytes were signed by the holder of the release key.
Result<void> check_signature(std::string_view payload, std::string_view signature_text,
                             std::string_view key_text) {
    // The key comes first, so a missing key is reported even when the signature text is unreadable
    // as well.
    const ReleasePublicKey key = HALVOREN_TRY(load_release_public_key(key_text));
    const ReleaseSignature signature = HALVOREN_TRY(parse_signature(signature_text));
    auto verifier = SignatureVerifier::open(key, signature);
    if (!verifier) {
        return fail(FOREIGN_SIGNATURE_MESSAGE);
    }
    verifier->update(payload);
    if (!verifier->finish()) {
        return fail(FOREIGN_SIGNATURE_MESSAGE);
    }
    return {};
}

// Both time checks read the clock themselves: a slow verification must not judge expiry by the
// time it started.
Result<void> check_limits(const Catalog& catalog, std::uint64_t minimum_revision,
                          bool allow_expired, const Clock& clock) {
    // With the clock at 1000, generated_at 1300 passes and 1301 fails, while expires_at 1000 has
    // already expired because the comparison is strict. When allow_expired is set, the second
    // clock reading is skipped.
    const bool within = catalog.schema_version == CATALOG_SCHEMA_VERSION &&
                        catalog.revision >= minimum_revision &&
                        catalog.apps.size() <= MAX_CATALOG_APPS &&
                        catalog.generated_at <= unix_now(clock) + CATALOG_CLOCK_SKEW &&
                        (allow_expired || unix_now(clock) < catalog.expires_at);
    if (!within) {
        return fail(LIMITS_MESSAGE);
    }
    return {};
}

Result<void> check_release(const Release& release) {
    if (!parse_version(release.version)) {
        return std::unexpected(release_version_error());
    }
    if (release.channel != "beta" && release.channel != "stable") {
        return fail(UNKNOWN_CHANNEL_MESSAGE);
    }
    // Every platform's package, not only this system's: one faulty entry taints the catalog.
    for (const auto& [platform, package] : release.packages) {
        HALVOREN_TRY(validate_package(platform, package));
    }
    return {};
}

Result<void> check_application(const Application& app,
                               std::unordered_set<std::string_view>& seen_ids) {
    // insert(...).second is false for an id already in the set, which is how duplicates are
    // caught.
    if (!is_valid_app_id(app.id) || !seen_ids.insert(app.id).second ||
        app.name.size() > MAX_APP_NAME_LENGTH ||
        (app.status != "web" && app.status != "coming_soon" && app.status != "published")) {
        return fail(INVALID_APP_MESSAGE);
    }
    if (app.web_url) {
        HALVOREN_TRY(require_service_link(*app.web_url));
    }
    // Icons under "/apps/" are images the page carries itself.
    if (!app.icon.starts_with("/apps/")) {
        // Only the error matters here; the parsed address is dropped. Unlike web_url, an icon may
        // sit on a foreign host.
        HALVOREN_TRY(parse_https_url(app.icon));
    }
    if (app.releases.size() > MAX_APP_RELEASES) {
        return fail(TOO_MANY_RELEASES_MESSAGE);
    }
    for (const Release& release : app.releases) {
        HALVOREN_TRY(check_release(release));
    }
    return {};
}

}  // namespace

CommandError catalog_format_error() {
    return command_error("El formato del catálogo no es compatible.");
}

CommandError release_version_error() { return command_error("La versión publicada no es válida."); }

Result<Catalog> verify_catalog(const Envelope& envelope, std::uint64_t minimum_revision,
                               bool allow_expired, std::string_view release_public_key,
                               const Clock& clock) {
    // Nothing but Base64, not even white space around it.
    const auto payload = base64::decode(envelope.payload);
    if (!payload) {
        return fail(NOT_BASE64_MESSAGE);
    }
    // Checked before the signature, so oversized bytes are never fed to the verifier. Exactly
    // 4194304 decoded bytes still pass.
    if (payload->size() > CATALOG_PAYLOAD_LIMIT) {
        return fail(TOO_LARGE_MESSAGE);
    }
    HALVOREN_TRY(check_signature(*payload, envelope.signature, release_public_key));

    auto catalog = parse_catalog(*payload);
    // The parser's own error is replaced, so callers see one message for every reading failure.
    if (!catalog) {
        return std::unexpected(catalog_format_error());
    }
    HALVOREN_TRY(check_limits(*catalog, minimum_revision, allow_expired, clock));

    // Views into `catalog`, which is not changed while the set lives.
    std::unordered_set<std::string_view> seen_ids;
    // check_limits has already capped this count at MAX_CATALOG_APPS.
    seen_ids.reserve(catalog->apps.size());
    for (const Application& app : catalog->apps) {
        HALVOREN_TRY(check_application(app, seen_ids));
    }
    // Without std::move the dereferenced catalog would be copied. The views in seen_ids are not
    // read again after this.
    return std::move(*catalog);
}

}  // namespace halvoren
