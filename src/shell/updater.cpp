/*
 * Finds a newer release of the launcher and installs it. The check asks the configured endpoints
 * in turn and reads an answer as an offer, as no update or as a failure. The install takes such an
 * offer, tests its key, signature and address before fetching, feeds the package to the verifier
 * while it is written, and starts the installer only after the signature has held. Both steps are
 * const and keep nothing in the object, so the offer carries what the second needs from the first.
 */
#include "shell/updater.hpp"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "catalog/release_key.hpp"
#include "net/download.hpp"
#include "net/http_status.hpp"
#include "os/files.hpp"
#include "os/pinned_file.hpp"
#include "os/program_run.hpp"
#include "support/ascii.hpp"
#include "support/link_policy.hpp"
#include "support/semver.hpp"
#include "support/uuid.hpp"

namespace halvoren::shell {
namespace {

namespace fs = std::filesystem;

// The messages down to NOT_HTTPS belong to the check and the reading of its document; NOT_HTTPS
// also serves the install, which tests the address again.
constexpr std::string_view NO_ENDPOINT = "No hay ninguna dirección de actualización configurada.";
constexpr std::string_view BAD_ENDPOINT =
    "La dirección de actualización del Launcher no es válida.";
constexpr std::string_view BAD_CURRENT_VERSION = "La versión actual del Launcher no es válida.";
constexpr std::string_view NO_CONNECTION =
    "No se puede conectar con el servicio de actualizaciones. Comprueba tu conexión e inténtalo "
    "de nuevo.";
constexpr std::string_view CHECK_INTERRUPTED =
    "La respuesta del servicio de actualizaciones se ha interrumpido.";
constexpr std::string_view CHECK_TOO_LARGE =
    "La respuesta del servicio de actualizaciones supera el tamaño permitido.";
constexpr std::string_view BAD_DOCUMENT =
    "El servicio de actualizaciones ha devuelto una respuesta no válida.";
constexpr std::string_view BAD_OFFERED_VERSION = "La versión publicada del Launcher no es válida.";
constexpr std::string_view NO_PLATFORM = "No hay una actualización del Launcher para este sistema.";
constexpr std::string_view NOT_HTTPS =
    "La actualización del Launcher no se ofrece desde una dirección HTTPS válida.";

constexpr std::string_view BAD_SIGNATURE = "La firma de la actualización no es válida.";
constexpr std::string_view FOREIGN_KEY =
    "La actualización no está firmada con la clave de distribución de Halvoren.";
constexpr std::string_view NOT_PREHASHED =
    "La actualización no utiliza una firma compatible y segura.";
constexpr std::string_view WRONG_VERSION =
    "La firma de la actualización no corresponde a la versión ofrecida.";
constexpr std::string_view CANNOT_SAVE =
    "No se puede guardar la actualización. Revisa el espacio disponible.";
constexpr std::string_view WRITE_FAILED =
    "No se pudo escribir la actualización. Revisa el espacio disponible.";
constexpr std::string_view DOWNLOAD_FAILED =
    "No se puede descargar la actualización. Comprueba tu conexión e inténtalo de nuevo.";
constexpr std::string_view DOWNLOAD_INTERRUPTED =
    "La descarga de la actualización se interrumpió. Puedes volver a intentarlo.";
constexpr std::string_view PACKAGE_TOO_LARGE =
    "La actualización supera el tamaño permitido. Se ha detenido la descarga.";
constexpr std::string_view NOT_AUTHENTIC =
    "La firma de la actualización no es auténtica. No se ha instalado.";
constexpr std::string_view NO_WINDOWS_INSTALLER =
    "Este sistema no tiene el instalador de Windows: la actualización del Launcher no se puede "
    "instalar aquí.";
constexpr std::string_view INSTALLER_NOT_STARTED =
    "No se pudo iniciar el instalador de la actualización. Revisa los permisos del sistema.";
constexpr std::string_view INSTALLER_FAILED =
    "El instalador de la actualización no terminó correctamente o fue cancelado.";

constexpr std::string_view VERSION_WORD = "version:";

// The closing full stop is added here, so the text passed in must come without one.
std::string http_status_failure(std::string_view what, long status) {
    return std::string(what) + " (HTTP " + std::to_string(status) + ").";
}

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty, since an empty one is found at every
// position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The program takes UTF-8 arguments on every system.
std::string utf8_path(const fs::path& path) {
    const std::u8string text = path.u8string();
    std::string out;
    out.reserve(text.size());
    for (const char8_t c : text) out.push_back(static_cast<char>(c));
    return out;
}

// An optional text member: absent and null read as none; another type is a broken document.
Result<std::optional<std::string>> optional_text(const json::Value& document,
                                                 std::string_view key) {
    const auto member = document.find(key);
    if (member == document.end() || member->is_null()) return std::nullopt;
    std::optional<std::string> text = json::as_string(*member);
    if (!text) return fail(BAD_DOCUMENT);
    return text;
}

// The package's address and signature: from this platform's entry of `platforms`, the one
// qualified by the installer kind first, or from the document itself when it has no platforms.
Result<std::pair<std::string, std::string>> package_of(const json::Value& document) {
    const json::Value* holder = &document;
    const auto platforms = document.find("platforms");
    if (platforms != document.end() && !platforms->is_null()) {
        if (!platforms->is_object()) return fail(BAD_DOCUMENT);
        const std::string plain = std::string(UPDATE_TARGET) + "-" + std::string(UPDATE_ARCH);
        // Tried in order: target-arch-kind, then target-arch. A document that has platforms but
        // neither entry fails, even with a url at its top level. A qualified entry that is not an
        // object is an error too; the plain one is not tried in its place.
        auto entry = platforms->find(plain + "-" + std::string(UPDATE_INSTALLER_KIND));
        if (entry == platforms->end()) entry = platforms->find(plain);
        if (entry == platforms->end()) return fail(NO_PLATFORM);
        if (!entry->is_object()) return fail(BAD_DOCUMENT);
        holder = &*entry;
    }
    const auto url = holder->find("url");
    const auto signature = holder->find("signature");
    if (url == holder->end() || signature == holder->end()) return fail(BAD_DOCUMENT);
    std::optional<std::string> url_text = json::as_string(*url);
    std::optional<std::string> signature_text = json::as_string(*signature);
    if (!url_text || !signature_text || signature_text->empty()) return fail(BAD_DOCUMENT);
    if (!parse_https_url(*url_text)) return fail(NOT_HTTPS);
    return std::pair(std::move(*url_text), std::move(*signature_text));
}

}  // namespace

// current is used for comparing and current_text goes into the offer unchanged, so both must stand
// for the same version.
Result<std::optional<UpdateOffer>> read_release_document(std::string_view body,
                                                         const Version& current,
                                                         const std::string& current_text) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return fail(BAD_DOCUMENT);
    json::Value document = std::move(*parsed);

    const auto version_member = document.find("version");
    if (version_member == document.end()) return fail(BAD_DOCUMENT);
    const std::optional<std::string> version_text = json::as_string(*version_member);
    if (!version_text) return fail(BAD_DOCUMENT);
    const std::optional<Version> offered = parse_version(*version_text);
    if (!offered) return fail(BAD_OFFERED_VERSION);
    // With 1.4.0 running, 1.4.0 and 1.3.9 give no update and 1.4.1 goes on. This comes before the
    // package is read, so a launcher that is up to date gets no error from a document without an
    // entry for its platform.
    if (compare_versions(*offered, current) <= 0) return std::nullopt;

    UpdateOffer offer;
    // Kept as published, since the signed comment is later compared with this very text.
    offer.version = *version_text;
    offer.body = HALVOREN_TRY(optional_text(document, "notes"));
    offer.date = HALVOREN_TRY(optional_text(document, "pub_date"));
    offer.current_version = current_text;
    std::tie(offer.url, offer.signature) = HALVOREN_TRY(package_of(document));
    // Moved last, because the calls above still read from document.
    offer.raw_json = std::move(document);
    return offer;
}

namespace {

// Removes the package file when the install attempt ends, whichever way it ends; once verified,
// the file is held until then.
class DownloadFile {
public:
    explicit DownloadFile(fs::path path) : path_(std::move(path)) {}
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;
    // A pinned file is removed through its pin. Otherwise the path is deleted only if create made
    // the file, so a failed create leaves another file of that name alone.
    ~DownloadFile() {
        if (pinned_) {
            pinned_->remove(path_);
        } else if (created_) {
            std::error_code error;
            fs::remove(path_, error);  // nothing more to do when it fails
        }
    }

    // Creates the file; a file of that name that is already there is never taken over.
    std::optional<os::FileHandle> create() {
        std::error_code error;
        // The error is not looked at: if the folder is missing, create_new fails and the caller
        // reports that.
        fs::create_directories(path_.parent_path(), error);
        std::optional<os::FileHandle> handle = os::system_file_ops().create_new(path_);
        created_ = handle.has_value();
        return handle;
    }

    // The pin now lives as long as this object, and thus through the installer's run.
    void hold(os::PinnedFile pinned) { pinned_ = std::move(pinned); }

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    std::optional<os::PinnedFile> pinned_;
    bool created_ = false;
};

// The switch has no default, so a compiler can warn when a new failure is not handled; the last
// return covers values outside the list.
std::string failure_message(const net::DownloadError& error) {
    switch (error.failure) {
    case net::DownloadFailure::unavailable:
        return http_status_failure("La actualización no está disponible", error.status);
    case net::DownloadFailure::too_long:
    case net::DownloadFailure::size_mismatch:
        return std::string(PACKAGE_TOO_LARGE);
    case net::DownloadFailure::write_failed:
    case net::DownloadFailure::finish_failed:
        return std::string(WRITE_FAILED);
    case net::DownloadFailure::not_started:
        return std::string(DOWNLOAD_FAILED);
    case net::DownloadFailure::wrong_range:
    case net::DownloadFailure::stalled:
    case net::DownloadFailure::broken:
    case net::DownloadFailure::range_short:
    case net::DownloadFailure::cancelled:
        return std::string(DOWNLOAD_INTERRUPTED);
    }
    return std::string(DOWNLOAD_INTERRUPTED);
}

}  // namespace

// The version is filled in last, so braces in it are not taken for another placeholder.
// "{{arch}}/{{current_version}}" with version 1.4.0 ends in "/1.4.0". The finished address is
// tested by the caller.
std::string update_endpoint_url(std::string_view endpoint, std::string_view current_version) {
    std::string url(endpoint);
    replace_all(url, "{{target}}", UPDATE_TARGET);
    replace_all(url, "{{arch}}", UPDATE_ARCH);
    replace_all(url, "{{current_version}}", current_version);
    return url;
}

// Wants the prefix and exactly one version word, which must name this version. After the prefix,
// "version:1.4.0 file" accepts 1.4.0, while "version:1.4.0 version:1.5.0" accepts neither, as
// version_words is 2. The comparison is of text, so 1.4 does not match 1.4.0. An empty version is
// refused first, or a bare "version:" would match it.
bool trusted_comment_names_version(std::string_view trusted_comment, std::string_view version) {
    if (!trusted_comment.starts_with(TRUSTED_COMMENT_PREFIX) || version.empty()) return false;
    std::string_view rest = trusted_comment.substr(TRUSTED_COMMENT_PREFIX.size());
    std::size_t matches = 0;
    std::size_t version_words = 0;
    while (!rest.empty()) {
        // Two blanks in a row give an empty word, which counts as nothing. At the last word end is
        // npos: substr takes all that is left, and rest is then emptied to end the loop.
        const std::size_t end = rest.find_first_of(" \t");
        const std::string_view word = rest.substr(0, end);
        if (word.starts_with(VERSION_WORD)) {
            ++version_words;
            if (word.substr(VERSION_WORD.size()) == version) ++matches;
        }
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return version_words == 1 && matches == 1;
}

Updater::Updater(UpdaterSettings settings, std::string current_version,
                 UpdaterEnvironment environment)
    : settings_(std::move(settings)),
      current_version_(std::move(current_version)),
      environment_(std::move(environment)) {}

// An injected client is shared by all calls; otherwise each call creates one. Callers must test
// for null and do so.
std::shared_ptr<const net::HttpClient> Updater::client() const {
    return environment_.http_client ? environment_.http_client : net::HttpClient::create();
}

// The first endpoint with a usable answer decides, even when that answer is no update, and the
// rest are not asked. If the first cannot be reached and the second sends a valid document, the
// second's result is returned; if both fail, the second's failure is.
Result<std::optional<UpdateOffer>> Updater::check(
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::chrono::milliseconds timeout) const {
    if (settings_.endpoints.empty()) return fail(NO_ENDPOINT);
    const std::optional<Version> current = parse_version(current_version_);
    if (!current) return fail(BAD_CURRENT_VERSION);

    net::Request request;
    request.timeout = timeout;
    // A caller's own accept header, in whatever case, replaces the default one.
    const bool accept_given = std::ranges::any_of(headers, [](const auto& header) {
        return ascii::equal_ignoring_case(header.first, "accept");
    });
    if (!accept_given) request.headers.emplace_back("accept", "application/json");
    for (const auto& [name, value] : headers)
        request.headers.emplace_back(ascii::lower(name), value);

    // Each endpoint in turn; the last one's failure is the answer when none gives one.
    CommandError last_failure = command_error(NO_ENDPOINT);
    for (const std::string& endpoint : settings_.endpoints) {
        request.url = update_endpoint_url(endpoint, current_version_);
        if (!parse_https_url(request.url)) {
            last_failure = command_error(BAD_ENDPOINT);
            continue;
        }
        const std::shared_ptr<const net::HttpClient> http = client();
        if (!http) {
            last_failure = command_error(NO_CONNECTION);
            continue;
        }
        const auto answer =
            net::fetch_bounded(*http, request, UPDATE_DOCUMENT_LIMIT, /*refused_body=*/false);
        if (!answer) {
            last_failure =
                command_error(answer.error() == net::BodyFailure::too_large ? CHECK_TOO_LARGE
                              : answer.error() == net::BodyFailure::no_head ? NO_CONNECTION
                                                                            : CHECK_INTERRUPTED);
            continue;
        }
        // Handled before the document is read, since an empty body would fail as not valid. It
        // ends the search with no update.
        if (answer->status == net::http_status::NO_CONTENT) return std::nullopt;
        if (net::is_refused_status(answer->status)) {
            last_failure =
                command_error(http_status_failure("El servicio de actualizaciones no está "
                                                  "disponible",
                                                  answer->status));
            continue;
        }
        auto offer = read_release_document(answer->body, *current, current_version_);
        // This tests the result and not the offer inside it: no update is also a success and ends
        // the search.
        if (offer) return offer;
        last_failure = std::move(offer).error();
    }
    return std::unexpected(std::move(last_failure));
}

// Returns only after the installer has ended or a step has failed. The order is the rule to keep:
// refusals that need no package, download, signature, pin, installer. The callback may be empty.
Result<void> Updater::download_and_install(
    const UpdateOffer& offer, const std::function<void(const UpdateEvent&)>& on_event) const {
    const auto emit = [&](const UpdateEvent& event) {
        if (on_event) on_event(event);
    };

    // Everything that can be refused without the package is refused before it is fetched.
    const ReleasePublicKey key = HALVOREN_TRY(load_release_public_key(settings_.pubkey));
    if (!parse_https_url(offer.url)) return fail(NOT_HTTPS);
    const auto signature = parse_signature(offer.signature);
    if (!signature) return fail(BAD_SIGNATURE);
    // A signature made with another key has its own message; any other refusal is reported as
    // NOT_PREHASHED.
    auto opened = SignatureVerifier::open(key, *signature);
    if (!opened) {
        return fail(opened.error() == VerifyRefusal::key_mismatch ? FOREIGN_KEY : NOT_PREHASHED);
    }
    SignatureVerifier verifier = std::move(*opened);
    // The comment checked here is the one the global signature covers, checked at the end.
    if (settings_.require_signed_version &&
        !trusted_comment_names_version(signature->trusted_comment, offer.version)) {
        // A comment that says version:1.4.0 is refused for an offer of 1.5.0, so an older signed
        // package is not installed under a newer number. This applies only while
        // require_signed_version is set.
        return fail(WRONG_VERSION);
    }
    const std::shared_ptr<const net::HttpClient> http = client();
    if (!http) return fail(DOWNLOAD_FAILED);

    // The random name keeps attempts apart, as create does not reuse an existing file. From here
    // on, each return removes what was written.
    DownloadFile file(environment_.download_dir / ("launcher-update-" + random_uuid_v4() + "." +
                                                   std::string(UPDATE_INSTALLER_KIND)));
    const std::optional<os::FileHandle> handle = file.create();
    if (!handle) return fail(CANNOT_SAVE);

    // The launcher's own download: one request, any size up to the limit.
    const net::DownloadJob job{
        .url = offer.url,
        .size = std::nullopt,
        .limit = UPDATE_PACKAGE_LIMIT,
        .any_success_status = true,
        .on_started =
            [&](const net::ResponseHead& head) {
                emit({.kind = UpdateEvent::Kind::started, .content_length = head.content_length});
            },
        .on_piece =
            [&](std::size_t length) {
                emit({.kind = UpdateEvent::Kind::progress,
                      .content_length = std::nullopt,
                      .chunk_length = length});
            },
        .digest = [&verifier](std::string_view bytes) { verifier.update(bytes); },
    };
    // The download closes the file in every outcome.
    const auto downloaded = net::download_to_file(*http, os::system_file_ops(), *handle, job);
    if (!downloaded) return fail(failure_message(downloaded.error()));
    // The bytes have arrived but the signature is not yet checked, so a failure can still follow
    // this event.
    emit({.kind = UpdateEvent::Kind::finished, .content_length = std::nullopt});

    // Must come after the download, when each piece has passed through digest, and before anything
    // runs the file.
    if (!verifier.finish()) return fail(NOT_AUTHENTIC);
    // What was written is what was verified; the pin shows the file still holds it, and keeps
    // it so until the installer is done.
    std::optional<os::PinnedFile> pinned = net::pin_downloaded_file(file.path(), *downloaded);
    if (!pinned) return fail(NOT_AUTHENTIC);
    file.hold(std::move(*pinned));

    std::optional<fs::path> program;
#ifdef HALVOREN_TEST_HOOKS
    // A configured test program takes the place of the system's; without one the usual lookup
    // follows.
    program = environment_.installer_program;
#endif
    if (!program) program = os::windows_installer_program();
    if (!program) return fail(NO_WINDOWS_INSTALLER);

    // For Windows Installer, /i installs the package, /passive shows progress without questions
    // and /norestart holds back a restart. The call has to wait, because returning would destroy
    // file and remove the package while the installer still needs it.
    const std::optional<os::ProgramExit> ended = os::run_program_and_wait(
        *program, {"/i", utf8_path(file.path()), "/passive", "/norestart"});
    // No result and a result without an exit code both count as not started; the code itself is
    // judged next.
    if (!ended || !*ended) return fail(INSTALLER_NOT_STARTED);
    if (!os::is_installer_success(**ended)) return fail(INSTALLER_FAILED);
    return {};
}

}  // namespace halvoren::shell
