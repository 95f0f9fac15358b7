/*
 * Runs the updater against a local HTTPS server and a script that stands in for Windows Installer,
 * then checks results, error texts, recorded requests, installer arguments and leftover files. A
 * test first calls serve(), which starts the server, and only then updater(), whose client is
 * wired to that server. Check tests go through the endpoint path; download tests build their offer
 * directly and sign the package with a test key. The last tests call the endpoint and
 * trusted-comment rules as plain functions, without a server.
 */
#include "shell/updater.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "download_fixture.hpp"
#include "fake_installer_calls.hpp"
#include "https_server.hpp"
#include "product_config.hpp"
#include "support/base64.hpp"
#include "test_folder.hpp"
#include "test_signer.hpp"

namespace halvoren::shell {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::ServerRequest;
using testing::ServerResponse;
using testing::SignOptions;
using testing::TestFolder;
using testing::TestSigner;

const std::string endpoint = std::string(product::API_BASE) +
                             "/v1/desktop/launcher/{{target}}/{{arch}}/{{current_version}}.json";
// What `endpoint` must expand to for the running version 0.1.11. The server compares targets
// exactly, so a wrongly filled variable ends in a 404.
const std::string endpoint_target = "/v1/desktop/launcher/windows/x86_64/0.1.11.json";
const std::string package_url = "https://downloads.halvoren.com/launcher/Halvoren-0.2.0.msi";
const std::string package_target = "/launcher/Halvoren-0.2.0.msi";
const std::string running = "0.1.11";
const std::vector<std::pair<std::string, std::string>> channel_header{
    {"X-Halvoren-Channel", "beta"}};

// Bytes that stand for an installer package, long enough to arrive in several pieces.
std::string package_bytes() {
    std::string bytes(200'000, '\0');
    // The values run 0, 131, 11 and so on, repeating after 251 bytes. Since 251 does not divide
    // the 48 KiB piece used below, pieces written in the wrong order would change the content and
    // fail the signature.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    return bytes;
}

// For 0.2.0 the tab-separated words end in "version:0.2.0". The file word also contains the
// version but does not begin with "version:", so just one word counts.
std::string signed_comment(std::string_view version) {
    return "timestamp:1767225600\tfile:Halvoren-" + std::string(version) +
           ".msi\tversion:" + std::string(version);
}

ServerResponse json_answer(int status, std::string body) {
    ServerResponse response = ServerResponse::text(status, std::move(body));
    // The assignment replaces the whole header list, so Content-Type is the one header set here.
    response.headers = {{"Content-Type", "application/json"}};
    return response;
}

// The result is dereferenced without a check, so pass only documents that write_compact can write.
std::string document_with(const json::Value& document) { return *json::write_compact(document); }

// Holds the folder, signing key and server of one test. Members are destroyed in reverse order, so
// the server stops before the key and the folder go away.
class UpdaterTest : public ::testing::Test {
protected:
    // The variable is inherited by the installer script and tells it which folder to use. It is
    // overwritten each time because an earlier test in the same process may have left its own
    // folder there. The download folder is not created here.
    void SetUp() override {
        std::filesystem::create_directory(installer_dir());
        ::setenv("HALVOREN_FAKE_INSTALLER_DIR", installer_dir().c_str(), 1);
    }

    // Answers the endpoint with `document` and the package path with `package`.
    void serve(ServerResponse document, ServerResponse package) {
        // Each call puts a new server in place of the old one, so recorded requests start again
        // from none. An updater made before the call still points at the earlier server; make a
        // new one afterwards.
        server_ = std::make_unique<HttpsServer>(
            [document = std::move(document),
             package = std::move(package)](const ServerRequest& request) {
                if (request.target == package_target) return package;
                if (request.target == endpoint_target) return document;
                // Other paths give 404, which the fallback test uses as its failing endpoint.
                return ServerResponse::text(404, "");
            });
    }

    // The strict setup: the key matches signer_, and a signature must state its version. Tests
    // that need something looser or another key change a copy.
    UpdaterSettings settings() const {
        return UpdaterSettings{.pubkey = signer_.public_key_text(),
                               .endpoints = {endpoint},
                               .require_signed_version = true,
                               .windows_install_mode = "passive"};
    }

    // Needs serve() to have run, because it reads server_. The extra CA lets the client accept the
    // test certificate, and connect_to sends connections to the local server while URLs keep their
    // public host names.
    UpdaterEnvironment environment(bool with_installer = true) const {
        UpdaterEnvironment env{
            .download_dir = folder_ / "downloads",
            .http_client = net::HttpClient::create(net::TestHooks{
                .extra_ca_pem = HttpsServer::test_ca_pem(), .connect_to = server_->connect_to()}),
            .installer_program = std::nullopt};
        // Left empty, the updater has to look for the system's own installer, which is how the
        // missing-installer case is played.
        if (with_installer) env.installer_program = fake_installer();
        return env;
    }

    Updater updater(UpdaterSettings with_settings, bool with_installer = true) const {
        return Updater(std::move(with_settings), running, environment(with_installer));
    }
    // Gives a fresh updater with its own client per call. Using it as a temporary works because
    // check and download_and_install finish before the full expression ends.
    Updater updater() const { return updater(settings()); }

    static std::filesystem::path fake_installer() {
        return std::filesystem::path(HALVOREN_FIXTURES_DIR) / "fake_installer.sh";
    }
    std::filesystem::path installer_dir() const { return folder_ / "installer"; }

    // Each installer run's arguments.
    std::vector<std::vector<std::string>> installer_calls() const {
        return testing::fake_installer_calls(installer_dir());
    }

    // What the download folder still holds.
    std::vector<std::filesystem::path> downloads_left() const {
        std::vector<std::filesystem::path> left;
        std::error_code error;
        // The error_code form yields an empty range when the folder does not exist, instead of
        // throwing. An update refused before its download may never have created it.
        for (const auto& entry :
             std::filesystem::directory_iterator(folder_ / "downloads", error)) {
            left.push_back(entry.path());
        }
        return left;
    }

    // Counts on the current server only, so the number begins again at zero after each serve().
    std::size_t package_requests() const {
        std::size_t count = 0;
        for (const ServerRequest& request : server_->requests()) {
            if (request.target == package_target) ++count;
        }
        return count;
    }

    // Builds an offer by hand, so download tests do not depend on check. The URL stays that of the
    // 0.2.0 package whatever version is passed, which lets a test offer the same package under
    // another version.
    UpdateOffer offer_for(std::string signature, std::string version = "0.2.0") const {
        return UpdateOffer{.version = std::move(version),
                           .body = std::nullopt,
                           .current_version = running,
                           .date = std::nullopt,
                           .raw_json = json::Value::object(),
                           .url = package_url,
                           .signature = std::move(signature)};
    }

    TestFolder folder_;
    TestSigner signer_;
    std::unique_ptr<HttpsServer> server_;
};

// A single recorded request shows that a 204 settles the check: no second attempt and no package
// download follow.
TEST_F(UpdaterTest, CheckAsksTheFilledEndpointForJsonWithTheGivenHeaders) {
    serve(ServerResponse::text(204, ""), ServerResponse::text(404, ""));
    const auto checked = updater().check(channel_header, 25'000ms);
    ASSERT_TRUE(checked.has_value()) << checked.error().message;
    EXPECT_FALSE(checked->has_value()) << "204 means no update";

    const std::vector<ServerRequest> requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, endpoint_target);
    // The host is still the public name although the connection goes to the local server.
    EXPECT_EQ(requests[0].header("host"), "api.halvoren.com");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[0].header("x-halvoren-channel"), "beta");
}

// Covers where the package entry may sit in the document and which one wins. The check hands the
// signature text through unverified; it is made over the word "package", not over the bytes of any
// installer.
TEST_F(UpdaterTest, CheckReadsTheReleaseDocument) {
    const std::string signature = signer_.signature_text("package");
    const json::Value entry = {{"url", package_url}, {"signature", signature}};
    // A decoy with another address and signature, so that choosing the wrong platform entry shows
    // up in the URL and signature comparisons.
    const json::Value other = {{"url", "https://downloads.halvoren.com/other.exe"},
                               {"signature", "c2lnbmF0dXJl"}};
    struct Case {
        const char* name;
        json::Value document;
        std::optional<std::string> body;
        std::optional<std::string> date;
    };
    // The preferred key joins target, arch and installer kind into "windows-x86_64-msi";
    // "windows-x86_64" is used when that is absent, and top-level fields when there is no platform
    // table. Null notes count as absent notes.
    const Case cases[] = {
        {"installer-kind entry before the plain one",
         {{"version", "0.2.0"},
          {"notes", "Novedades"},
          {"pub_date", "2026-12-01T10:00:00Z"},
          {"platforms",
           {{"windows-x86_64", other}, {"windows-x86_64-msi", entry}, {"linux-x86_64", other}}}},
         "Novedades",
         "2026-12-01T10:00:00Z"},
        {"plain platform entry",
         {{"version", "0.2.0"},
          {"platforms", {{"windows-x86_64", entry}, {"windows-aarch64", other}}}},
         std::nullopt,
         std::nullopt},
        {"package at the top level, null notes",
         {{"version", "0.2.0"}, {"notes", nullptr}, {"url", package_url}, {"signature", signature}},
         std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        // A failed ASSERT leaves the whole test, skipping the remaining cases, so the trace names
        // the case that stopped it.
        SCOPED_TRACE(c.name);
        serve(json_answer(200, document_with(c.document)), ServerResponse::text(404, ""));
        const auto checked = updater().check(channel_header, 25'000ms);
        ASSERT_TRUE(checked.has_value()) << checked.error().message;
        ASSERT_TRUE(checked->has_value());
        const UpdateOffer& offer = **checked;
        EXPECT_EQ(offer.version, "0.2.0");
        EXPECT_EQ(offer.current_version, running);
        EXPECT_EQ(offer.body, c.body);
        EXPECT_EQ(offer.date, c.date);
        EXPECT_EQ(offer.url, package_url);
        EXPECT_EQ(offer.signature, signature);
        // Compares the whole document, including platform entries the updater did not choose.
        EXPECT_EQ(offer.raw_json, c.document);
    }
}

// Being equal or older is a successful check without an offer, not an error, so has_value() is
// asserted on the outer result and compared on the inner one.
TEST_F(UpdaterTest, CheckOffersOnlyNewerVersions) {
    struct Case {
        const char* version;
        bool offered;
    };
    // A pre-release ranks below its release, so 0.1.11-rc.1 is not newer than 0.1.11, while
    // 1.0.0-alpha wins on its major number. 0.1.11+2 must be offered: build metadata counts as
    // newer here, although Semantic Versioning gives it no rank.
    const Case cases[] = {
        {"0.1.11", false}, {"0.1.10", false},  {"0.1.11-rc.1", false}, {"0.0.99", false},
        {"0.1.12", true},  {"0.1.11+2", true}, {"1.0.0-alpha", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        serve(json_answer(
                  200, document_with(
                           {{"version", c.version}, {"url", package_url}, {"signature", "c2ln"}})),
              ServerResponse::text(404, ""));
        const auto checked = updater().check({}, 25'000ms);
        ASSERT_TRUE(checked.has_value()) << checked.error().message;
        EXPECT_EQ(checked->has_value(), c.offered);
    }
}

// Each way a check can fail has its own message for the page, and the exact text is compared, so
// rewording one in the updater means changing it here too.
TEST_F(UpdaterTest, CheckFailuresCarryTheirOwnTexts) {
    const std::string bad_document =
        "El servicio de actualizaciones ha devuelto una respuesta no válida.";
    const std::string not_https =
        "La actualización del Launcher no se ofrece desde una dirección HTTPS válida.";
    const json::Value package = {{"url", package_url}, {"signature", "c2ln"}};
    ServerResponse redirect = ServerResponse::text(302, "");
    // The target is HTTPS on the same host, so the 302 is reported because redirects are not
    // followed at all, not because the destination is unacceptable.
    redirect.headers = {{"Location", "https://api.halvoren.com/elsewhere.json"}};
    ServerResponse cut = json_answer(200, document_with({{"version", "0.2.0"}}));
    // The body {"version":"0.2.0"} has 19 bytes and stops after 5. The check must report an
    // interrupted answer rather than try to parse the fragment.
    cut.cut_body_at = 5;
    struct Case {
        const char* name;
        ServerResponse answer;
        std::string message;
    };
    // The order of the rules shows in the cases: a 500 is refused by status even though its body
    // is valid JSON, and the size case is one byte over the limit, 1'048'577 spaces. A repeated
    // key spoils the document instead of letting the first or last value win.
    const Case cases[] = {
        {"server error", json_answer(500, document_with({{"version", "0.2.0"}})),
         "El servicio de actualizaciones no está disponible (HTTP 500)."},
        {"not found", ServerResponse::text(404, ""),
         "El servicio de actualizaciones no está disponible (HTTP 404)."},
        {"redirect not followed", redirect,
         "El servicio de actualizaciones no está disponible (HTTP 302)."},
        {"body cut short", cut, "La respuesta del servicio de actualizaciones se ha interrumpido."},
        {"longer than the limit", json_answer(200, std::string(UPDATE_DOCUMENT_LIMIT + 1, ' ')),
         "La respuesta del servicio de actualizaciones supera el tamaño permitido."},
        {"not JSON", ServerResponse::text(200, "<html></html>"), bad_document},
        {"empty 200", ServerResponse::text(200, ""), bad_document},
        {"an array", json_answer(200, "[]"), bad_document},
        {"repeated key", json_answer(200, R"({"version":"0.2.0","version":"0.3.0"})"),
         bad_document},
        {"no version", json_answer(200, document_with(package)), bad_document},
        {"version not semantic",
         json_answer(
             200,
             document_with({{"version", "v0.2.0"}, {"url", package_url}, {"signature", "c2ln"}})),
         "La versión publicada del Launcher no es válida."},
        {"notes not text",
         json_answer(200, document_with({{"version", "0.2.0"},
                                         {"notes", 5},
                                         {"url", package_url},
                                         {"signature", "c2ln"}})),
         bad_document},
        {"no signature",
         json_answer(200, document_with({{"version", "0.2.0"}, {"url", package_url}})),
         bad_document},
        {"http package",
         json_answer(200, document_with({{"version", "0.2.0"},
                                         {"url", "http://downloads.halvoren.com/a.msi"},
                                         {"signature", "c2ln"}})),
         not_https},
        {"http package in the platform entry",
         json_answer(200, document_with({{"version", "0.2.0"},
                                         {"platforms",
                                          {{"windows-x86_64-msi",
                                            {{"url", "http://downloads.halvoren.com/a.msi"},
                                             {"signature", "c2ln"}}}}}})),
         not_https},
        {"no entry for this platform",
         json_answer(200, document_with(
                              {{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", package}}}})),
         "No hay una actualización del Launcher para este sistema."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server per case, with the package path answering 404, since no check should ask
        // for it.
        serve(c.answer, ServerResponse::text(404, ""));
        const auto checked = updater().check(channel_header, 25'000ms);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().message, c.message);
    }
}

TEST_F(UpdaterTest, CheckHonoursItsTimeLimitAndTriesTheNextEndpoint) {
    // Far past the time limit, however slow the machine; the server drops it when it stops.
    ServerResponse slow = ServerResponse::text(204, "");
    slow.delay = 120s;
    serve(slow, ServerResponse::text(404, ""));
    // The answer is delayed by 120 s and the limit is 300 ms, so the updater has to give up by
    // itself. A timeout carries the same text as a failed connection.
    const auto timed_out = updater().check({}, 300ms);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().message,
              "No se puede conectar con el servicio de actualizaciones. Comprueba tu conexión e "
              "inténtalo de nuevo.");

    // A broken first endpoint, then one that answers.
    serve(json_answer(
              200,
              document_with({{"version", "0.2.0"}, {"url", package_url}, {"signature", "c2ln"}})),
          ServerResponse::text(404, ""));
    UpdaterSettings two = settings();
    // The first endpoint is plain http and is skipped without a request, the second gets the
    // server's 404, and the third answers. That makes two recorded requests, the first of them for
    // /missing/windows.
    two.endpoints = {"http://api.halvoren.com/{{current_version}}.json",
                     std::string(product::API_BASE) + "/missing/{{target}}", endpoint};
    const auto checked = updater(two).check({}, 25'000ms);
    ASSERT_TRUE(checked.has_value()) << checked.error().message;
    ASSERT_TRUE(checked->has_value());
    EXPECT_EQ((*checked)->version, "0.2.0");
    ASSERT_EQ(server_->requests().size(), 2u) << "the http endpoint is never asked";
    EXPECT_EQ(server_->requests()[0].target, "/missing/windows");

    // Only an http endpoint: refused without traffic.
    two.endpoints = {"http://api.halvoren.com/{{current_version}}.json"};
    // With no usable endpoint left, the error is about the address and not about the connection.
    // The server is the same as before, so a count still at 2 proves that nothing was sent.
    const auto refused = updater(two).check({}, 25'000ms);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "La dirección de actualización del Launcher no es válida.");
    EXPECT_EQ(server_->requests().size(), 2u);
}

// Follows one good package from download to installer, once with an announced length and once
// chunked, where the size is unknown until the end.
TEST_F(UpdaterTest, VerifiedUpdateRunsThePassiveInstallerAndIsRemoved) {
    const std::string package = package_bytes();
    struct Case {
        const char* name;
        ServerResponse::Framing framing;
    };
    // (A Linux exit code has 8 bits, so Windows Installer's 3010 cannot be played here.)
    const Case cases[] = {
        {"announced length", ServerResponse::Framing::content_length},
        {"chunked", ServerResponse::Framing::chunked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder outlives each case while the server is replaced, so without this removal the
        // second case would count the first one's installer run as well.
        std::filesystem::remove(installer_dir() / "calls");
        ServerResponse answer = ServerResponse::text(200, package);
        answer.framing = c.framing;
        // At 49'152 bytes per chunk, the 200'000 bytes make four full chunks and a last one of
        // 3'392. The client may divide them differently, so the test checks the sum of the pieces,
        // not their number.
        answer.chunk_size = 48 * 1024;
        serve(ServerResponse::text(404, ""), answer);

        const std::string signature =
            signer_.signature_text(package, {.trusted_comment = signed_comment("0.2.0")});
        std::vector<UpdateEvent> events;
        const auto installed = updater().download_and_install(
            offer_for(signature), [&](const UpdateEvent& event) { events.push_back(event); });
        ASSERT_TRUE(installed.has_value()) << installed.error().message;

        // The least possible is started, one progress and finished.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front().kind, UpdateEvent::Kind::started);
        // A chunked answer announces no size, so the started event must carry none rather than
        // zero.
        EXPECT_EQ(events.front().content_length,
                  c.framing == ServerResponse::Framing::content_length
                      ? std::optional<std::uint64_t>(package.size())
                      : std::nullopt);
        EXPECT_EQ(events.back().kind, UpdateEvent::Kind::finished);
        std::uint64_t received = 0;
        // Visits everything between the first and last event. Writing i + 1 < size() avoids
        // subtracting from an unsigned size.
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i].kind, UpdateEvent::Kind::progress);
            EXPECT_GT(events[i].chunk_length, 0u);
            received += events[i].chunk_length;
        }
        EXPECT_EQ(received, package.size());

        const auto calls = installer_calls();
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0].size(), 4u);
        EXPECT_EQ(calls[0][0], "/i");
        // Only the recorded path is examined. The file itself is already gone, because the updater
        // waits for the installer and removes the package before it returns.
        const std::filesystem::path saved = calls[0][1];
        EXPECT_EQ(saved.parent_path(), folder_ / "downloads");
        EXPECT_EQ(saved.extension(), ".msi");
        EXPECT_EQ(calls[0][2], "/passive");
        EXPECT_EQ(calls[0][3], "/norestart");
        EXPECT_TRUE(downloads_left().empty());
    }
}

// Checks the verifier against signatures made by the real minisign tool, so that it does not
// merely agree with the test signer.
TEST_F(UpdaterTest, MinisignToolSignatureInstalls) {
    const auto minisign = [](const std::string& arguments) {
        // Input comes from /dev/null so a prompt cannot hang the test, and output is discarded.
        // Only exit status 0 counts as success.
        return std::system(("minisign " + arguments + " </dev/null >/dev/null 2>&1").c_str()) == 0;
    };
    // Single quotes keep spaces and shell characters in a path literal; the path must not itself
    // contain a single quote.
    const auto quoted = [](const std::filesystem::path& path) { return "'" + path.string() + "'"; };
    ASSERT_TRUE(minisign("-v")) << "the minisign tool is missing: run scripts/setup.sh";
    const std::string package = package_bytes();
    testing::write_test_file(folder_ / "package.msi", package);
    // -W creates the key pair without a password, so the signing step below can run unattended.
    ASSERT_TRUE(minisign("-G -W -p " + quoted(folder_ / "pub") + " -s " + quoted(folder_ / "sec")));
    // -t sets the trusted comment. Its three words include exactly one that begins with
    // "version:", which the version rule demands.
    ASSERT_TRUE(minisign("-S -s " + quoted(folder_ / "sec") + " -m " +
                         quoted(folder_ / "package.msi") + " -x " + quoted(folder_ / "sig") +
                         " -t 'Halvoren Launcher version:0.2.0'"));
    serve(ServerResponse::text(404, ""), ServerResponse::text(200, package));

    UpdaterSettings tool_key = settings();
    // Settings and offers carry the key and signature as Base64 of the complete files, comment
    // lines included, so both files are encoded whole.
    tool_key.pubkey = base64::encode(testing::read_test_file(folder_ / "pub"));
    const std::string signature = base64::encode(testing::read_test_file(folder_ / "sig"));
    // The braces pass an empty callback, so the install must also work when nobody listens for
    // progress.
    const auto installed = updater(tool_key).download_and_install(offer_for(signature), {});
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(installer_calls().size(), 1u);

    // The same signature offered as another version is refused.
    const auto other = updater(tool_key).download_and_install(offer_for(signature, "0.3.0"), {});
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().message,
              "La firma de la actualización no corresponde a la versión ofrecida.");
    EXPECT_EQ(installer_calls().size(), 1u);
}

// Every refusal has to leave three things untouched: no installer run, no file in the download
// folder, and no package request when the signature text alone settles the matter.
TEST_F(UpdaterTest, RefusedUpdatesNeverRunTheInstaller) {
    const std::string package = package_bytes();
    const std::string not_authentic =
        "La firma de la actualización no es auténtica. No se ha instalado.";
    const std::string wrong_version =
        "La firma de la actualización no corresponde a la versión ofrecida.";
    const SignOptions good{.trusted_comment = signed_comment("0.2.0")};
    SignOptions wrong_global = good;
    wrong_global.wrong_global_signature = true;
    // Signed for 0.2.1, carrying a comment that names 0.2.0.
    SignOptions carried{.trusted_comment = signed_comment("0.2.1"),
                        .carried_trusted_comment = signed_comment("0.2.0")};
    SignOptions legacy = good;
    legacy.legacy = true;
    struct Case {
        const char* name;
        std::string signature;
        ServerResponse answer;
        std::string message;
        bool downloads;  // whether the package is fetched before the refusal
    };
    // The last field marks the stage of refusal. Format, key, signature kind and stated version
    // are judged before any download, so those cases expect false; cases that depend on the
    // package bytes or on the server's answer expect true. A 404 still counts as one request.
    const Case cases[] = {
        {"signature of other bytes", signer_.signature_text("other bytes", good),
         ServerResponse::text(200, package), not_authentic, true},
        {"package altered in transit", signer_.signature_text(package, good),
         ServerResponse::text(200, package.substr(0, package.size() - 1) + "x"), not_authentic,
         true},
        {"wrong global signature", signer_.signature_text(package, wrong_global),
         ServerResponse::text(200, package), not_authentic, true},
        {"trusted comment swapped for another version", signer_.signature_text(package, carried),
         ServerResponse::text(200, package), not_authentic, true},
        {"another key", TestSigner(2).signature_text(package, good),
         ServerResponse::text(200, package),
         "La actualización no está firmada con la clave de distribución de Halvoren.", false},
        {"over the raw data", signer_.signature_text(package, legacy),
         ServerResponse::text(200, package),
         "La actualización no utiliza una firma compatible y segura.", false},
        {"not Base64", "not a signature", ServerResponse::text(200, package),
         "La firma de la actualización no es válida.", false},
        {"the bare signature file", signer_.signature_file(package, good),
         ServerResponse::text(200, package), "La firma de la actualización no es válida.", false},
        {"signed for another version",
         signer_.signature_text(package, {.trusted_comment = signed_comment("0.2.1")}),
         ServerResponse::text(200, package), wrong_version, false},
        {"no version stated", signer_.signature_text(package), ServerResponse::text(200, package),
         wrong_version, false},
        {"two versions stated",
         signer_.signature_text(package, {.trusted_comment = "version:0.2.0 version:0.3.0"}),
         ServerResponse::text(200, package), wrong_version, false},
        {"package missing", signer_.signature_text(package, good), ServerResponse::text(404, ""),
         "La actualización no está disponible (HTTP 404).", true},
        {"package cut short", signer_.signature_text(package, good),
         [&] {
             ServerResponse cut = ServerResponse::text(200, package);
             // Only 1'000 of the 200'000 bytes arrive, so the refusal is about the interrupted
             // download and comes before any verdict on the signature.
             cut.cut_body_at = 1000;
             return cut;
         }(),
         "La descarga de la actualización se interrumpió. Puedes volver a intentarlo.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(ServerResponse::text(404, ""), c.answer);
        bool finished = false;
        const auto installed =
            updater().download_and_install(offer_for(c.signature), [&](const UpdateEvent& event) {
                finished = finished || event.kind == UpdateEvent::Kind::finished;
            });
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error().message, c.message);
        // The count is per case because serve() has just replaced the server.
        EXPECT_EQ(package_requests(), c.downloads ? 1u : 0u);
        // The installer folder is not cleared between cases, so one unexpected run would also fail
        // the cases after it.
        EXPECT_TRUE(installer_calls().empty());
        EXPECT_TRUE(downloads_left().empty());
    }
}

// One server and one installer folder serve all three installs, so the request and call counts
// below are running totals.
TEST_F(UpdaterTest, InstallerOutcomesAndAMissingWindowsInstaller) {
    const std::string package = package_bytes();
    const std::string signature =
        signer_.signature_text(package, {.trusted_comment = signed_comment("0.2.0")});
    serve(ServerResponse::text(404, ""), ServerResponse::text(200, package));

    // The user cancels the installer.
    testing::write_test_file(installer_dir() / "exit", "1602");
    // A process here can report only eight bits, so of 1602 at most 66 (1602 less 6 times 256)
    // reaches the updater. That is still not zero, so the run counts as failed.
    const auto cancelled = updater().download_and_install(offer_for(signature), {});
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().message,
              "El instalador de la actualización no terminó correctamente o fue cancelado.");
    EXPECT_EQ(installer_calls().size(), 1u);
    EXPECT_TRUE(downloads_left().empty());

    // A system without Windows Installer (this one, without the test's stand-in) fails once the
    // package is proven, not before.
    const auto no_installer =
        updater(settings(), false).download_and_install(offer_for(signature), {});
    ASSERT_FALSE(no_installer.has_value());
    EXPECT_EQ(no_installer.error().message,
              "Este sistema no tiene el instalador de Windows: la actualización del Launcher no "
              "se puede instalar aquí.");
    // One request from the cancelled install and one from this attempt: the package is fetched
    // before the missing installer is reported.
    EXPECT_EQ(package_requests(), 2u);
    EXPECT_TRUE(downloads_left().empty());

    // Without the version requirement a signature that states none is enough.
    std::filesystem::remove(installer_dir() / "exit");
    // The same kind of signature, with no version in its comment, is refused under the strict
    // settings in the test above. Only the version rule is dropped; the signature is still made
    // with the key in the settings.
    UpdaterSettings unversioned = settings();
    unversioned.require_signed_version = false;
    const auto installed =
        updater(unversioned).download_and_install(offer_for(signer_.signature_text(package)), {});
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    // The cancelled run and this one. The attempt without an installer added nothing.
    EXPECT_EQ(installer_calls().size(), 2u);
}

TEST(UpdaterRules, EndpointVariablesAreReplaced) {
    // The plus sign of a build version goes into the path as it is, not percent-encoded.
    EXPECT_EQ(update_endpoint_url(endpoint, "0.1.11+2"),
              std::string(product::API_BASE) + "/v1/desktop/launcher/windows/x86_64/0.1.11+2.json");
    // Each occurrence of a variable is replaced, not just the first, and single braces are left
    // alone.
    EXPECT_EQ(update_endpoint_url("https://a.example/{{arch}}/{{arch}}/{target}", "1.0.0"),
              "https://a.example/x86_64/x86_64/{target}");
}

// The rule compares whole words exactly, so a longer version, another letter case or a prefix
// before "version:" must not match.
TEST(UpdaterRules, TrustedCommentMustStateExactlyTheOfferedVersion) {
    struct Case {
        const char* comment;
        bool names;
    };
    // In "version: 0.2.0" the space splits the word, leaving "version:" with nothing after it.
    // Stating the right version twice fails too, because exactly one such word is allowed. The
    // last case fails for lack of the "trusted comment: " prefix, even though its only word would
    // match.
    const Case cases[] = {
        {"trusted comment: version:0.2.0", true},
        {"trusted comment: timestamp:1\tfile:a.msi\tversion:0.2.0", true},
        {"trusted comment: Halvoren Launcher version:0.2.0 stable", true},
        {"trusted comment: version:0.2.0.1", false},
        {"trusted comment: version:0.2.0+1", false},
        {"trusted comment: version: 0.2.0", false},
        {"trusted comment: myversion:0.2.0", false},
        {"trusted comment: Version:0.2.0", false},
        {"trusted comment: version:0.2.0 version:0.2.0", false},
        {"trusted comment: version:0.1.0 version:0.2.0", false},
        {"trusted comment: ", false},
        {"version:0.2.0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        EXPECT_EQ(trusted_comment_names_version(c.comment, "0.2.0"), c.names);
    }
}

}  // namespace
}  // namespace halvoren::shell
