// bench_server: serves one package file and a signed catalog that offers it, from the loopback
// HTTPS test server, for scripts/bench_download.sh. A developer tool: never shipped, never a test.
//
//     bench_server PACKAGE_FILE
//
// Prints one JSON line once it listens, {"port", "connectTo", "releasePublicKey", "url",
// "target", "size"}, then serves until SIGINT or SIGTERM. The catalog offers the package as the
// MSI of the application "banco", version 1.0.0, installed at $MANAGED/Banco/Banco.exe.
#include <openssl/evp.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "catalog/records.hpp"
#include "https_server.hpp"
#include "support/base64.hpp"
#include "support/hex.hpp"
#include "support/json.hpp"
#include "test_signer.hpp"

namespace {

using namespace halvoren;
using testing::HttpsServer;
using testing::ServerRequest;
using testing::ServerResponse;

// Used twice in main: to build the package URL that the catalog offers and to match the target of
// incoming requests, so the two cannot drift apart.
constexpr std::string_view PACKAGE_TARGET = "/banco/banco-1.0.0.msi";

// Lowercase hex of the digest. The buffer has room for the longest digest OpenSSL makes; only the
// length it reports is encoded, which for SHA-256 is 32 bytes, so 64 digits. None when OpenSSL
// reports a failure.
std::optional<std::string> sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
        1) {
        return std::nullopt;
    }
    return hex::encode_lower(std::span(digest.data(), length));
}

// One application with one release with one package. The size, hash and signature must all
// describe the bytes that serve_package sends; main takes all three from the same string.
Catalog bench_catalog(const std::string& url, std::uint64_t size, std::string sha256,
                      std::string signature) {
    Package package;
    package.url = url;
    package.sha256 = std::move(sha256);
    package.signature = std::move(signature);
    package.size = size;
    package.kind = "msi";
    package.executable = "$MANAGED/Banco/Banco.exe";
    package.product_code = "{0B1E2C3D-4F50-6172-8394-A5B6C7D8E9F0}";
    Release release;
    release.version = "1.0.0";
    release.channel = "stable";
    release.published_at = "2026-01-01T00:00:00Z";
    // The package is moved from here, so its fields must be set before this line. The same holds
    // for the release and the application below.
    release.packages.emplace("windows-x86_64", std::move(package));
    Application app;
    app.id = "banco";
    app.name = "Banco";
    app.tagline = "Banco de pruebas.";
    app.category = "Pruebas";
    app.icon = "/apps/banco.svg";
    app.accent = "#445566";
    app.status = "published";
    app.releases.push_back(std::move(release));
    Catalog catalog;
    catalog.schema_version = 1;
    catalog.revision = 1;
    // Both times are constants, so the catalog does not depend on the clock of the machine that
    // runs it.
    catalog.generated_at = 1700000000;
    catalog.expires_at = 4102444800;
    catalog.apps.push_back(std::move(app));
    return catalog;
}

// "bytes=START-END" with both ends; none for anything else.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view text) {
    if (!text.starts_with("bytes=")) return std::nullopt;
    text.remove_prefix(6);
    const std::size_t dash = text.find('-');
    // Both ends are required: "bytes=-500" has its dash at 0 and "bytes=500-" has nothing after
    // it, so both give none.
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == text.size()) {
        return std::nullopt;
    }
    // std::stoull throws when an end does not start with a number or does not fit; either way the
    // caller sees none and answers 416.
    try {
        return std::pair(std::stoull(std::string(text.substr(0, dash))),
                         std::stoull(std::string(text.substr(dash + 1))));
    } catch (...) {
        return std::nullopt;
    }
}

// The whole package without a Range header, else the one range asked for with status 206. A range
// that cannot be read, runs backwards or starts past the last byte gets 416.
ServerResponse serve_package(std::string_view bytes, const ServerRequest& request) {
    ServerResponse response;
    response.headers = {{"Content-Type", "application/octet-stream"}};
    const std::string range_text = request.header("range");
    if (range_text.empty()) {
        response.body_view = bytes;
        return response;
    }
    const auto range = parse_range(range_text);
    if (!range || range->first > range->second || range->first >= bytes.size()) {
        return ServerResponse::text(416, "");
    }
    // An end past the package is cut to its last byte: of 1000 bytes, "bytes=900-5000" becomes 900
    // to 999. The subtraction cannot wrap, because the check above lets nothing through for an
    // empty package.
    const std::uint64_t end = std::min<std::uint64_t>(range->second, bytes.size() - 1);
    response.status = 206;
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                       std::to_string(end) + "/" +
                                                       std::to_string(bytes.size()));
    // Both ends are inclusive, hence the + 1: 900 to 999 is 100 bytes, announced as "bytes
    // 900-999/1000".
    response.body_view = bytes.substr(range->first, end - range->first + 1);
    return response;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: bench_server PACKAGE_FILE\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "bench_server: cannot read " << argv[1] << '\n';
        return 1;
    }
    // Held in memory whole, so the bytes that are hashed and signed are the very bytes served,
    // even if the file changes later.
    const std::string package{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();

    // One signer signs both the package and the catalog; its public key goes out in the ready
    // line, so whoever reads that line can check both signatures.
    const testing::TestSigner signer;
    const std::string url = "https://downloads.halvoren.com" + std::string(PACKAGE_TARGET);
    const std::optional<std::string> digest = sha256_hex(package);
    if (!digest || package.empty()) {
        std::cerr << "bench_server: the package is empty or cannot be hashed\n";
        return 1;
    }
    const Catalog catalog =
        bench_catalog(url, package.size(), *digest, signer.signature_text(package));
    // Serialized once: the signature covers exactly these bytes and the envelope carries them in
    // base64. Writing the catalog a second time for either use could break the match.
    const std::optional<std::string> payload = json::write_compact(catalog_to_json(catalog));
    const std::optional<std::string> envelope =
        payload ? json::write_compact(envelope_to_json(
                      Envelope{base64::encode(*payload), signer.signature_text(*payload)}))
                : std::nullopt;
    if (!envelope) {
        std::cerr << "bench_server: the catalog cannot be written\n";
        return 1;
    }

    // Blocked before the server's threads start, so only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // The handler captures the package and the envelope by reference. Both are declared before the
    // server, so they are destroyed after it and outlive its requests.
    HttpsServer server([&](const ServerRequest& request) {
        if (request.target == "/v1/catalog/stable.json") {
            return ServerResponse::text(200, *envelope);
        }
        if (request.target == PACKAGE_TARGET) {
            return serve_package(package, request);
        }
        return ServerResponse::text(404, "");
    });
    const json::Value ready = {
        {"port", server.port()},
        {"connectTo", server.connect_to()},
        {"releasePublicKey", signer.public_key_text()},
        {"url", url},
        {"target", std::string(PACKAGE_TARGET)},
        {"size", package.size()},
    };
    // std::endl flushes, which matters when output is a pipe: the line would otherwise sit in the
    // buffer while the server waits below.
    std::cout << json::write_compact(ready).value_or("{}") << std::endl;

    int received = 0;
    // The main thread rests here while the server answers. Returning from main then destroys the
    // server before the data it serves.
    sigwait(&stop_signals, &received);
    return 0;
}
