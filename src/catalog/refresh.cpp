#include "catalog/refresh.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "catalog/records.hpp"
#include "catalog/release_key.hpp"
#include "catalog/verify.hpp"
#include "lib/snapshot.hpp"
#include "net/http_client.hpp"
#include "os/files.hpp"
#include "state/local_files.hpp"

namespace halvoren {

namespace {

constexpr std::string_view NO_CONNECTION =
    "No hay conexión con el catálogo. Conservamos tus aplicaciones locales.";
constexpr std::string_view TOO_LARGE = "El catálogo es demasiado grande.";
constexpr std::string_view INTERRUPTED = "La descarga del catálogo se interrumpió.";
constexpr std::string_view NOT_AN_ENVELOPE =
    "El servicio no ha devuelto un catálogo firmado válido.";
constexpr std::string_view UNFORMABLE = "No se pudo guardar la configuración.";

std::filesystem::path cache_path(const State& state) { return state.data_dir / CATALOG_CACHE_FILE; }

// The body of the catalog's answer, whole, or the sentence for why there is none.
Result<std::string> download(const State& state, std::string url,
                             std::chrono::milliseconds timeout) {
    // What the handlers saw; the client only knows that they stopped it.
    std::optional<long> refused_status;
    bool too_large = false;
    std::string body;

    const net::Request request{.method = "GET", .url = std::move(url), .timeout = timeout};
    const auto sent = state.http_client->send(
        request,
        [&](const net::ResponseHead& head) {
            if (head.status < 200 || head.status > 299) {
                refused_status = head.status;
                return false;
            }
            if (head.content_length) {
                if (*head.content_length > CATALOG_DOWNLOAD_LIMIT) {
                    too_large = true;
                    return false;
                }
                body.reserve(static_cast<std::size_t>(*head.content_length));
            }
            return true;
        },
        // The client's own size limit trusts the announced length; a body without one, or
        // longer than announced, is capped here.
        [&](std::string_view piece) {
            if (piece.size() > CATALOG_DOWNLOAD_LIMIT - body.size()) {
                too_large = true;
                return false;
            }
            body.append(piece);
            return true;
        });

    if (refused_status) {
        return std::unexpected(command_error("El catálogo no está disponible (HTTP " +
                                             std::to_string(*refused_status) + ")."));
    }
    if (too_large) {
        return std::unexpected(command_error(TOO_LARGE));
    }
    if (!sent) {
        return std::unexpected(
            command_error(sent.error() == net::Failure::no_head ? NO_CONNECTION : INTERRUPTED));
    }
    return body;
}

// catalog.signed.json from the record, through the JSON writer, so that any text the signature
// carries around its Base64 is escaped and reads back the same.
Result<void> store_envelope(const State& state, const Envelope& envelope) {
    const std::optional<std::string> text = json::write_pretty(envelope_to_json(envelope));
    if (!text) {
        return std::unexpected(command_error(UNFORMABLE));
    }
    return write_state_file(cache_path(state), *text);
}

void make_current(State& state, Catalog catalog) {
    state.catalog.with([&catalog](Catalog& current) { current = std::move(catalog); });
    // After the catalog lock is released; never cleared.
    state.catalog_trusted.store(true);
}

// Verifies the envelope against the current revision, stores it and makes it current, one
// refresh at a time: two refreshes would otherwise share the staging file, and the later to
// finish could install a lower revision than the earlier one did.
Result<void> install(State& state, const Envelope& envelope, const Clock& clock) {
    std::lock_guard one_at_a_time(state.refresh_mutex);
    const std::uint64_t current_revision =
        state.catalog.with([](const Catalog& current) { return current.revision; });
    Catalog verified = HALVOREN_TRY(verify_catalog(envelope, current_revision,
                                                   /*allow_expired=*/false,
                                                   state.config.release_public_key, clock));
    HALVOREN_TRY(store_envelope(state, envelope));
    make_current(state, std::move(verified));
    return {};
}

}  // namespace

Result<json::Value> refresh_catalog(State& state, const Clock& clock,
                                    const RefreshOptions& options) {
    // Only to learn, before any traffic, that release signing is configured; verification
    // loads the key again.
    if (const auto key = load_release_public_key(state.config.release_public_key); !key) {
        return std::unexpected(key.error());
    }
    const std::string channel =
        state.settings.with([](const Settings& settings) { return settings.channel; });

    const std::string body = HALVOREN_TRY(download(
        state, state.config.catalog_base + "/v1/catalog/" + channel + ".json", options.timeout));
    const RecordResult<Envelope> envelope = parse_catalog_envelope(body);
    if (!envelope) {
        return std::unexpected(command_error(NOT_AN_ENVELOPE));
    }

    HALVOREN_TRY(install(state, *envelope, clock));
    return build_snapshot(state, clock);
}

void load_cached_catalog(State& state, const Clock& clock) {
    const std::optional<std::string> text =
        os::read_file_bounded(cache_path(state), CATALOG_CACHE_LIMIT);
    if (!text || text->size() > CATALOG_CACHE_LIMIT) {
        return;
    }
    const RecordResult<Envelope> envelope = parse_catalog_envelope(*text);
    if (!envelope) {
        return;
    }
    Result<Catalog> verified =
        verify_catalog(*envelope, /*minimum_revision=*/0,
                       /*allow_expired=*/true, state.config.release_public_key, clock);
    if (!verified) {
        return;
    }
    make_current(state, std::move(*verified));
}

}  // namespace halvoren
