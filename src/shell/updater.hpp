// The launcher's self-update facility: asks the update endpoint whether a newer launcher is
// published, then downloads the offered package, proves it with the release key and runs its
// installer in passive mode. The page drives it through the shell (check, download and install).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/updater_settings.hpp"
#include "core/command_error.hpp"
#include "net/http_client.hpp"
#include "support/json.hpp"
#include "support/semver.hpp"

namespace halvoren::shell {

// What the endpoint's three variables stand for in this product.
inline constexpr std::string_view UPDATE_TARGET = "windows";
inline constexpr std::string_view UPDATE_ARCH = "x86_64";
// The installer kind the running copy was packaged as; its platform entry is looked up first.
inline constexpr std::string_view UPDATE_INSTALLER_KIND = "msi";

// Largest release document read by a check.
inline constexpr std::size_t UPDATE_DOCUMENT_LIMIT = 1024 * 1024;
// Largest package accepted by a download.
inline constexpr std::uint64_t UPDATE_PACKAGE_LIMIT = 1024ull * 1024 * 1024;

struct UpdateOffer {
    std::string version;              // the offered version, newer than the running one
    std::optional<std::string> body;  // release notes
    std::string current_version;      // the running version
    std::optional<std::string> date;  // "pub_date" as published
    json::Value raw_json;             // the whole release document
    std::string url;                  // the package, https
    std::string signature;            // Base64 of the package's minisign signature file
};

struct UpdateEvent {
    enum class Kind { started, progress, finished } kind;
    std::optional<std::uint64_t> content_length;  // started: the announced size, when announced
    std::uint64_t chunk_length = 0;               // progress: bytes of this piece
};

// What the updater needs from its surroundings.
struct UpdaterEnvironment {
    // Where packages are saved while they are checked and installed; each is removed afterwards.
    std::filesystem::path download_dir;
    // The launcher's shared client; when none, the updater makes one of its own per request.
    std::shared_ptr<const net::HttpClient> http_client;
#ifdef HALVOREN_TEST_HOOKS
    // Stands in for the system's Windows Installer program.
    std::optional<std::filesystem::path> installer_program;
#endif
};

class Updater {
public:
    Updater(UpdaterSettings settings, std::string current_version, UpdaterEnvironment environment);

    // Asks the endpoints in order until one answers; none when no newer version is published.
    // Header names are sent lower-cased, after "accept: application/json" (a given "accept"
    // replaces it). `timeout` bounds each request as a whole.
    Result<std::optional<UpdateOffer>> check(
        const std::vector<std::pair<std::string, std::string>>& headers,
        std::chrono::milliseconds timeout) const;

    // Downloads the package into a new file of the download folder, reporting started, progress
    // per piece and finished; verifies its signature and the version it was signed for; then
    // runs the installer and waits for it. The file is removed on every path.
    Result<void> download_and_install(
        const UpdateOffer& offer, const std::function<void(const UpdateEvent&)>& on_event) const;

private:
    std::shared_ptr<const net::HttpClient> client() const;

    UpdaterSettings settings_;
    std::string current_version_;
    UpdaterEnvironment environment_;
};

// A 2xx answer's body, the release document: an offer, none when its version is not newer than
// `current` (whose text is `current_text`), or a failure with the text for the page.
Result<std::optional<UpdateOffer>> read_release_document(std::string_view body,
                                                         const Version& current,
                                                         const std::string& current_text);

// The endpoint with "{{target}}", "{{arch}}" and "{{current_version}}" replaced.
std::string update_endpoint_url(std::string_view endpoint, std::string_view current_version);

// The rule for the version a signature states: its trusted comment, split at spaces and tabs,
// holds exactly one word beginning with "version:", and that word is "version:" + `version`.
// `trusted_comment` is the whole line, "trusted comment: " included.
bool trusted_comment_names_version(std::string_view trusted_comment, std::string_view version);

}  // namespace halvoren::shell
