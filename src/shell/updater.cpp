#include "shell/updater.hpp"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "catalog/release_key.hpp"
#include "net/http_status.hpp"
#include "os/files.hpp"
#include "os/program_run.hpp"
#include "support/ascii.hpp"
#include "support/link_policy.hpp"
#include "support/semver.hpp"
#include "support/uuid.hpp"

namespace halvoren::shell {
namespace {

namespace fs = std::filesystem;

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

std::string http_status_failure(std::string_view what, long status) {
    return std::string(what) + " (HTTP " + std::to_string(status) + ").";
}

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
    if (compare_versions(*offered, current) <= 0) return std::nullopt;

    UpdateOffer offer;
    offer.version = *version_text;
    offer.body = HALVOREN_TRY(optional_text(document, "notes"));
    offer.date = HALVOREN_TRY(optional_text(document, "pub_date"));
    offer.current_version = current_text;
    std::tie(offer.url, offer.signature) = HALVOREN_TRY(package_of(document));
    offer.raw_json = std::move(document);
    return offer;
}

namespace {

// Removes the package file when the install attempt ends, whichever way it ends.
class DownloadFile {
public:
    explicit DownloadFile(fs::path path) : path_(std::move(path)) {}
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;
    ~DownloadFile() {
        close();
        if (created_) {
            std::error_code error;
            fs::remove(path_, error);  // nothing more to do when it fails
        }
    }

    // Creates the file; a file of that name that is already there is never taken over.
    bool open() {
        std::error_code error;
        fs::create_directories(path_.parent_path(), error);
        handle_ = os::system_file_ops().create_new(path_);
        created_ = handle_.has_value();
        return created_;
    }

    bool write(std::string_view bytes) {
        return os::write_all(os::system_file_ops(), *handle_, bytes);
    }

    void close() {
        if (handle_) os::system_file_ops().close(*handle_);
        handle_.reset();
    }

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    std::optional<os::FileHandle> handle_;
    bool created_ = false;
};

}  // namespace

std::string update_endpoint_url(std::string_view endpoint, std::string_view current_version) {
    std::string url(endpoint);
    replace_all(url, "{{target}}", UPDATE_TARGET);
    replace_all(url, "{{arch}}", UPDATE_ARCH);
    replace_all(url, "{{current_version}}", current_version);
    return url;
}

bool trusted_comment_names_version(std::string_view trusted_comment, std::string_view version) {
    if (!trusted_comment.starts_with(TRUSTED_COMMENT_PREFIX) || version.empty()) return false;
    std::string_view rest = trusted_comment.substr(TRUSTED_COMMENT_PREFIX.size());
    std::size_t matches = 0;
    std::size_t version_words = 0;
    while (!rest.empty()) {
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

std::shared_ptr<const net::HttpClient> Updater::client() const {
    return environment_.http_client ? environment_.http_client : net::HttpClient::create();
}

Result<std::optional<UpdateOffer>> Updater::check(
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::chrono::milliseconds timeout) const {
    if (settings_.endpoints.empty()) return fail(NO_ENDPOINT);
    const std::optional<Version> current = parse_version(current_version_);
    if (!current) return fail(BAD_CURRENT_VERSION);

    net::Request request;
    request.timeout = timeout;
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
        if (answer->status == net::http_status::NO_CONTENT) return std::nullopt;
        if (net::is_refused_status(answer->status)) {
            last_failure =
                command_error(http_status_failure("El servicio de actualizaciones no está "
                                                  "disponible",
                                                  answer->status));
            continue;
        }
        auto offer = read_release_document(answer->body, *current, current_version_);
        if (offer) return offer;
        last_failure = std::move(offer).error();
    }
    return std::unexpected(std::move(last_failure));
}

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
    auto opened = SignatureVerifier::open(key, *signature);
    if (!opened) {
        return fail(opened.error() == VerifyRefusal::key_mismatch ? FOREIGN_KEY : NOT_PREHASHED);
    }
    SignatureVerifier verifier = std::move(*opened);
    // The comment checked here is the one the global signature covers, checked at the end.
    if (settings_.require_signed_version &&
        !trusted_comment_names_version(signature->trusted_comment, offer.version)) {
        return fail(WRONG_VERSION);
    }
    const std::shared_ptr<const net::HttpClient> http = client();
    if (!http) return fail(DOWNLOAD_FAILED);

    DownloadFile file(environment_.download_dir / ("launcher-update-" + random_uuid_v4() + "." +
                                                   std::string(UPDATE_INSTALLER_KIND)));
    if (!file.open()) return fail(CANNOT_SAVE);

    std::optional<std::string> stop_reason;
    std::uint64_t received = 0;
    const net::Request request{.url = offer.url};
    const auto sent = http->send(
        request,
        [&](const net::ResponseHead& head) {
            if (net::is_refused_status(head.status)) {
                stop_reason =
                    http_status_failure("La actualización no está disponible", head.status);
                return false;
            }
            if (head.content_length && *head.content_length > UPDATE_PACKAGE_LIMIT) {
                stop_reason = std::string(PACKAGE_TOO_LARGE);
                return false;
            }
            emit({.kind = UpdateEvent::Kind::started, .content_length = head.content_length});
            return true;
        },
        [&](std::string_view piece) {
            if (piece.size() > UPDATE_PACKAGE_LIMIT - received) {
                stop_reason = std::string(PACKAGE_TOO_LARGE);
                return false;
            }
            if (!file.write(piece)) {
                stop_reason = std::string(WRITE_FAILED);
                return false;
            }
            received += piece.size();
            verifier.update(piece);
            emit({.kind = UpdateEvent::Kind::progress,
                  .content_length = std::nullopt,
                  .chunk_length = piece.size()});
            return true;
        });
    if (!sent) {
        if (stop_reason) return fail(*stop_reason);
        return fail(sent.error() == net::Failure::no_head ? DOWNLOAD_FAILED : DOWNLOAD_INTERRUPTED);
    }
    emit({.kind = UpdateEvent::Kind::finished, .content_length = std::nullopt});
    file.close();

    if (!verifier.finish()) return fail(NOT_AUTHENTIC);

    std::optional<fs::path> program;
#ifdef HALVOREN_TEST_HOOKS
    program = environment_.installer_program;
#endif
    if (!program) program = os::windows_installer_program();
    if (!program) return fail(NO_WINDOWS_INSTALLER);

    const std::optional<os::ProgramExit> ended = os::run_program_and_wait(
        *program, {"/i", utf8_path(file.path()), "/passive", "/norestart"});
    if (!ended || !*ended) return fail(INSTALLER_NOT_STARTED);
    if (!os::is_installer_success(**ended)) return fail(INSTALLER_FAILED);
    return {};
}

}  // namespace halvoren::shell
