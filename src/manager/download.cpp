/*
 * Downloads one installer package into a new file and accepts it when its size, SHA-256 and
 * signature match the package record. download_and_pin parses the key, signature and URL first,
 * then creates the file, hands its handle to net::download_to_file and checks what comes back;
 * download_and_verify takes the same path and drops the pin. The signature verifier is fed during
 * the transfer through the job's digest callback, so finish() has to wait until the transfer has
 * ended.
 */
#include "manager/download.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "catalog/release_key.hpp"
#include "support/ascii.hpp"
#include "support/hex.hpp"
#include "support/link_policy.hpp"

namespace halvoren {
namespace {

// These texts are the error messages callers get. The tests compare messages exactly, so a new
// wording needs the same change there.
constexpr std::string_view NOT_COMPATIBLE = "El paquete no utiliza una firma compatible y segura.";
constexpr std::string_view CANNOT_CREATE =
    "No se puede guardar el instalador. Revisa el espacio disponible.";
constexpr std::string_view NOT_STARTED = "No se pudo iniciar la descarga del instalador.";
constexpr std::string_view SIZE_MISMATCH =
    "El tamaño del instalador no coincide con el catálogo firmado.";
constexpr std::string_view WRONG_RANGE = "El servidor devolvió un tramo incorrecto del instalador.";
constexpr std::string_view STALLED = "La descarga lleva demasiado tiempo sin recibir datos.";
constexpr std::string_view BROKEN = "La descarga se interrumpió. Puedes volver a intentarlo.";
constexpr std::string_view TOO_LONG =
    "El paquete supera el tamaño previsto. Se ha detenido la descarga.";
constexpr std::string_view RANGE_SHORT =
    "La descarga se interrumpió antes de recibir el tramo completo.";
constexpr std::string_view WRITE_FAILED =
    "No se pudo escribir el instalador. Revisa el espacio disponible.";
constexpr std::string_view FINISH_FAILED = "No se pudo finalizar la descarga.";
constexpr std::string_view CANCELLED = "Descarga cancelada.";
constexpr std::string_view INTEGRITY =
    "La integridad del paquete no coincide. El instalador no se ha ejecutado.";
constexpr std::string_view NOT_AUTHENTIC =
    "La firma del paquete no es auténtica. El instalador no se ha ejecutado.";

constexpr std::string_view FIRST_MESSAGE = "Descargando desde la distribución segura de Halvoren…";
// Goes with the events that carry a rate; the opening event has its own text and no rate.
constexpr std::string_view PERIODIC_MESSAGE = "Descargando instalador…";
constexpr std::string_view VERIFYING_MESSAGE =
    "Verificando la firma de Halvoren y la integridad del paquete…";

// There is no default label, so a compiler that warns about unhandled enumerators can point out a
// new DownloadFailure. Only `unavailable` reads a second field: status 404 gives "(HTTP 404).".
std::string message_of(const net::DownloadError& error) {
    switch (error.failure) {
    case net::DownloadFailure::not_started:
        return std::string(NOT_STARTED);
    case net::DownloadFailure::unavailable:
        return "El instalador no está disponible (HTTP " + std::to_string(error.status) + ").";
    case net::DownloadFailure::size_mismatch:
        return std::string(SIZE_MISMATCH);
    case net::DownloadFailure::wrong_range:
        return std::string(WRONG_RANGE);
    case net::DownloadFailure::stalled:
        return std::string(STALLED);
    case net::DownloadFailure::broken:
        return std::string(BROKEN);
    case net::DownloadFailure::too_long:
        return std::string(TOO_LONG);
    case net::DownloadFailure::range_short:
        return std::string(RANGE_SHORT);
    case net::DownloadFailure::write_failed:
        return std::string(WRITE_FAILED);
    case net::DownloadFailure::finish_failed:
        return std::string(FINISH_FAILED);
    case net::DownloadFailure::cancelled:
        return std::string(CANCELLED);
    }
    // Reached by a value outside the listed enumerators; running off the end of a non-void
    // function would be undefined.
    return std::string(BROKEN);
}

// Turns the verifier's bool into a Result, so that HALVOREN_TRY can end the caller with the
// message.
Result<void> signature_not_authentic_error(bool verified) {
    if (!verified) return fail(NOT_AUTHENTIC);
    return {};
}

}  // namespace

Result<os::PinnedFile> download_and_pin(State& state, std::string_view app_id,
                                        const Package& package, const std::filesystem::path& path,
                                        const CancelFlag& cancel, const ProgressSink& progress,
                                        os::PinUse use, const DownloadOptions& options) {
    // Key, signature and URL are judged before the file is created, so a failure there leaves
    // nothing on disk, sends no event and makes no request.
    const ReleasePublicKey key =
        HALVOREN_TRY(load_release_public_key(state.config.release_public_key));
    const ReleaseSignature signature = HALVOREN_TRY(parse_signature(package.signature));
    auto opened = SignatureVerifier::open(key, signature);
    // The signature text parsed but cannot be used with this key: the tests get here with another
    // key id and with a legacy signature.
    if (!opened) return fail(NOT_COMPATIBLE);
    SignatureVerifier verifier = std::move(*opened);
    const Url url = HALVOREN_TRY(parse_https_url(package.url));

    // The name is fresh for every download; an existing file is never reused or truncated.
    os::FileOps& ops = options.file_ops != nullptr ? *options.file_ops : os::system_file_ops();
    const std::optional<os::FileHandle> handle = ops.create_new(path);
    if (!handle) return fail(CANNOT_CREATE);
    // Sent before the transfer begins. bytes_per_second stays unset, which tells this event from
    // the periodic ones.
    progress(InstallationProgress{.app_id = std::string(app_id),
                                  .phase = "downloading",
                                  .received = 0,
                                  .total = package.size,
                                  .message = std::string(FIRST_MESSAGE),
                                  .cancellable = true});

    // download_to_file, which closes the handle otherwise, is not reached on this path, so the
    // handle is closed here. The empty file stays for the caller to remove.
    if (!state.http_client) {
        ops.close(*handle);
        return fail(NOT_STARTED);
    }
    // The pacer's start and the job's times must come from one clock, or the spacing between them
    // means nothing.
    const auto steady_now = options.steady_now;
    ProgressPacer pacer(steady_now(), options.timings.event_spacing);
    // The job holds a pointer to the flag and callbacks that refer to locals of this function, so
    // it must not outlive this call.
    net::DownloadJob job{
        .url = url.href(),
        .size = package.size,
        .cancel = &cancel,
        .timings = options.timings,
        .on_tick =
            [&](std::chrono::steady_clock::time_point now, std::uint64_t arrived) {
                // The pacer yields a rate when an event is due and nothing otherwise, so a tick
                // need not produce an event.
                if (const std::optional<std::uint64_t> rate = pacer.tick(now, arrived)) {
                    progress(InstallationProgress{.app_id = std::string(app_id),
                                                  .phase = "downloading",
                                                  .received = arrived,
                                                  .total = package.size,
                                                  .message = std::string(PERIODIC_MESSAGE),
                                                  .cancellable = true,
                                                  .bytes_per_second = *rate});
                }
            },
        .digest = [&verifier](std::string_view bytes) { verifier.update(bytes); },
        .now = steady_now,
    };
    // The download closes the file in every outcome.
    const auto downloaded = net::download_to_file(*state.http_client, ops, *handle, job);
    if (!downloaded) return fail(message_of(downloaded.error()));

    // Nothing below reads the cancel flag, so a cancel set from here on does not change the
    // result.
    progress(InstallationProgress{.app_id = std::string(app_id),
                                  .phase = "verifying",
                                  .received = downloaded->written,
                                  .total = package.size,
                                  .message = std::string(VERIFYING_MESSAGE),
                                  .cancellable = true});
    const std::string digest =
        hex::encode_lower(std::span(downloaded->sha256.data(), downloaded->sha256.size()));
    // A body without a length can end early and still count as a finished transfer: 99,999 bytes
    // for a package of 100,000 is caught here. The record's digest may be in upper case, hence the
    // lowering.
    if (downloaded->written != package.size || digest != ascii::lower(package.sha256)) {
        return fail(INTEGRITY);
    }
    // Comes after the digest, so a file that fails both reports INTEGRITY.
    HALVOREN_TRY(signature_not_authentic_error(verifier.finish()));
    // What was written is what was hashed; the pin shows the file still holds it.
    std::optional<os::PinnedFile> pinned = net::pin_downloaded_file(path, *downloaded, use);
    if (!pinned) return fail(INTEGRITY);
    // `*pinned` is an lvalue, so without the move the return would ask for a copy of the pin.
    return std::move(*pinned);
}

Result<void> download_and_verify(State& state, std::string_view app_id, const Package& package,
                                 const std::filesystem::path& path, const CancelFlag& cancel,
                                 const ProgressSink& progress, const DownloadOptions& options) {
    // The pin is a local and goes when this returns; the caller keeps the verdict and the file at
    // `path`.
    Result<os::PinnedFile> pinned =
        download_and_pin(state, app_id, package, path, cancel, progress, os::PinUse::read, options);
    if (!pinned) return std::unexpected(std::move(pinned).error());
    return {};
}

}  // namespace halvoren
