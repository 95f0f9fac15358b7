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
    const net::Request request{.method = "GET", .url = std::move(url), .timeout = timeout};
    auto answer = net::fetch_bounded(*state.http_client, request, CATALOG_DOWNLOAD_LIMIT,
                                     /*refused_body=*/false);
    if (!answer) {
        switch (answer.error()) {
        case net::BodyFailure::too_large:
            return fail(TOO_LARGE);
        case net::BodyFailure::no_head:
            return fail(NO_CONNECTION);
        case net::BodyFailure::interrupted:
            return fail(INTERRUPTED);
        }
    }
    if (net::is_refused_status(answer->status)) {
        return fail("El catálogo no está disponible (HTTP " + std::to_string(answer->status) +
                    ").");
    }
    return std::move(answer->body);
}

// catalog.signed.json from the record, through the JSON writer, so that any text the signature
// carries around its Base64 is escaped and reads back the same.
Result<void> store_envelope(const State& state, const Envelope& envelope) {
    const std::optional<std::string> text = json::write_pretty(envelope_to_json(envelope));
    if (!text) {
        return fail(UNFORMABLE);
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
// finish could install a lower revision than the earlier one did. A refresh whose channel is no
// longer the settings' one changes nothing and answers with things as they stand: its catalog
// would replace that of the channel in use, which the refresh started by the change brings.
Result<void> install(State& state, std::string_view channel, const Envelope& envelope,
                     const Clock& clock) {
    std::lock_guard one_at_a_time(state.refresh_mutex);
    const bool channel_in_use =
        state.settings.with([&](const Settings& settings) { return settings.channel == channel; });
    if (!channel_in_use) {
        return {};
    }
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

Result<void> refresh_catalog(State& state, const Clock& clock, const RefreshOptions& options) {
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
        return fail(NOT_AN_ENVELOPE);
    }

    return install(state, channel, *envelope, clock);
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
