// halvoren-dev-service: the launcher's outside world on one loopback HTTPS server, for the demo
// and the end-to-end tests. A developer tool of test builds: never shipped.
//
//     halvoren-dev-service --dir DIR [--slow] [--rate-limit] [--launcher-update]
//
// It serves, with the test CA's certificate for the product's host names:
//   - the signed catalog of both channels, signed at start with the development release key;
//   - each package: a shell script that installs the application under DIR/data (its
//     executable records every start in DIR/starts.log, its uninstaller removes both);
//   - the account API with the demo account; the e-mailed codes go to DIR/service.log;
//   - the launcher's self-update manifest (none, or a signed 0.2.0 with --launcher-update).
// It writes DIR/config.json (the launcher's HALVOREN_TEST_CONFIG), DIR/ca.pem, DIR/release.pub
// and prints one JSON line once it listens: {"port", "config", "log"}.
//
// Signals: SIGUSR1 publishes the pending update of Arqueo (a new catalog revision), SIGUSR2
// turns the slow downloads on or off, SIGINT and SIGTERM stop it.
#include <openssl/rand.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/builtin_catalog.hpp"
#include "catalog/records.hpp"
#include "download_fixture.hpp"
#include "https_server.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "test_signer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halvoren;
using json::Value;
using testing::ServerRequest;
using testing::ServerResponse;

// The signer is built from this one byte, and the launcher learns the matching public key from
// config.json. Changing it changes what signs the catalogs, the packages and the launcher update
// together.
constexpr unsigned char DEV_KEY_SEED = 0x5e;
constexpr std::string_view DEMO_EMAIL = "demo@halvoren.com";
constexpr std::string_view DEMO_PASSWORD = "demo1234";
// The third refused sign-in already carries a captcha in its reply, and the fourth attempt has to
// answer it.
constexpr int CAPTCHA_AFTER_FAILURES = 3;
// In seconds from the creation of the challenge. Sending the code again does not extend it.
constexpr std::int64_t CODE_LIFETIME = 600;
constexpr std::int64_t RESEND_AFTER = 30;
// The version is also spelled out in LAUNCHER_UPDATE_TARGET, so the two constants have to change
// together.
constexpr std::string_view LAUNCHER_UPDATE_VERSION = "0.2.0";
constexpr std::string_view LAUNCHER_UPDATE_TARGET = "/launcher/Halvoren-Launcher-0.2.0.msi";
// Slow downloads: 64 KiB every 100 ms per connection, about 0.6 MB/s.
constexpr std::size_t SLOW_CHUNK = 64 * 1024;
// At this pace the 100,000,000-byte package of clientela goes out in 1526 chunks and takes about
// two and a half minutes, long enough to pause, cancel or kill a download in a test.
constexpr std::chrono::milliseconds SLOW_PAUSE{100};

struct Options {
    fs::path dir;
    bool slow = false;
    bool rate_limit = false;
    bool launcher_update = false;
};

// One installable release of the catalog.
struct Offer {
    // Has to be the id of an application in the built-in catalog, or prepare() fails.
    std::string app_id;
    // Together with app_id it forms the download path, so a pair may appear only once in OFFERS; a
    // second one would replace the first package.
    std::string version;
    // A stable offer is listed in both catalogs, a beta offer only in the beta one.
    std::string channel;
    // A minimum in bytes: a script longer than this is kept whole, and the catalog then announces
    // its real length.
    std::size_t size;
    bool pending = false;  // published only on SIGUSR1
};

// Within an application, releases enter the catalog in the order of this table. A pending offer
// has its package built and downloadable from the start; only its catalog entry waits for the
// signal.
const std::vector<Offer> OFFERS = {
    {"telar", "1.4.0", "stable", 3 * 1024 * 1024},
    {"telar", "1.5.0-beta.1", "beta", 3 * 1024 * 1024},
    {"clientela", "2.3.0", "stable", 100'000'000},
    {"cuadrante", "3.2.0", "stable", 2 * 1024 * 1024},
    {"cuadrante", "3.3.0-beta.2", "beta", 2 * 1024 * 1024},
    {"arqueo", "1.0.0", "stable", 1024 * 1024},
    {"arqueo", "1.1.0", "stable", 1024 * 1024, true},
};

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Gives two characters per byte, so random_hex(16) is 32 characters long and random_hex(32) is 64.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    return hex::encode_lower(std::span(raw.data(), raw.size()));
}

// Shared by the request handlers and the signal loop in main, so the lock keeps lines from mixing.
// The file is opened for appending and keeps the lines of earlier runs; std::endl flushes each
// line, so a test can read a code as soon as it is logged.
class Log {
public:
    explicit Log(const fs::path& file) : out_(file, std::ios::app) {}
    void line(const std::string& text) {
        const std::lock_guard lock(mutex_);
        out_ << text << std::endl;
        std::cerr << "[dev-service] " << text << std::endl;
    }

private:
    std::mutex mutex_;
    std::ofstream out_;
};

// Nothing is escaped: a single quote inside the path would end the shell string early.
// read_options refuses such a folder, and application names must be free of quotes too.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A shell script that installs `app` at `version` under `apps_dir`, padded to `size` bytes
// after its last command so the download has the size the catalog announces.
std::string installer_script(const Application& app, const Offer& offer, const fs::path& apps_dir,
                             const fs::path& starts_log) {
    // This layout, a folder and a program both named after the application, is repeated in the
    // package record that prepare() writes. Change both or the launcher looks for a program the
    // script did not install.
    const fs::path folder = apps_dir / app.name;
    const fs::path program = folder / (app.name + ".exe");
    const fs::path uninstaller = folder / "Uninstall.exe";
    // The quoted 'END' makes the shell copy both inner scripts as they stand, with no expansion.
    // set -e stops the installer at the first failing command. The uninstaller tolerates a failing
    // rmdir, so a folder that still holds other files stays.
    std::string script = "#!/bin/sh\n# " + app.name + " " + offer.version +
                         ": development installer\nset -e\nmkdir -p " + quoted(folder) + "\ncat >" +
                         quoted(program) + " <<'END'\n#!/bin/sh\necho '" + app.id + " " +
                         offer.version + "' >>" + quoted(starts_log) + "\nEND\ncat >" +
                         quoted(uninstaller) + " <<'END'\n#!/bin/sh\nrm -f " + quoted(program) +
                         " " + quoted(uninstaller) + "\nrmdir " + quoted(folder) +
                         " 2>/dev/null || true\nEND\nchmod +x " + quoted(program) + " " +
                         quoted(uninstaller) + "\nexit 0\n";
    const std::size_t start = script.size();
    // Taking the larger size means the script is never cut, and at least one '#' follows it. The
    // shell has left at "exit 0" before it could reach the padding.
    script.resize(std::max(offer.size, start + 1), '#');
    // Starts one past the '#' so that it survives. A newline at each multiple of 64 keeps the
    // lines short: index 64 becomes a newline, index 65 gives 65 % 26 = 13, the letter n.
    for (std::size_t i = start + 1; i < script.size(); ++i) {
        script[i] = (i % 64 == 0) ? '\n' : static_cast<char>('a' + i % 26);
    }
    return script;
}

// Holds everything the server answers with. prepare() has to succeed before the server starts,
// because it fills the packages that answer() later reads without a lock; after that, main only
// calls publish() and toggle_slow() while requests come in through answer().
class DevService {
public:
    // Options and log are kept by reference and must outlive the service. The --slow option only
    // gives slow_ its first value.
    DevService(const Options& options, Log& log)
        : options_(options), log_(log), signer_(DEV_KEY_SEED), slow_(options.slow) {}

    // Makes the packages and the first catalogs; false when a file cannot be written.
    bool prepare() {
        const fs::path apps_dir = options_.dir / "data" / "Halvoren" / "Applications";
        const auto base = builtin_catalog();
        if (!base) return false;
        base_ = *base;
        // Pending offers are built here too: envelope() looks their records up when the update is
        // published and would throw if one were missing.
        for (const Offer& offer : OFFERS) {
            const Application* app = find_app(offer.app_id);
            if (app == nullptr) return false;
            const std::string target = package_target(offer);
            // The hash, signature and size below are taken from this stored copy, the same bytes
            // that answer() serves, so the catalog cannot disagree with the download.
            const std::string& bytes = packages_[target] =
                installer_script(*app, offer, apps_dir, options_.dir / "starts.log");
            Package package;
            package.url = "https://downloads.halvoren.com" + target;
            package.sha256 = testing::sha256_hex(bytes);
            package.signature = signer_.signature_text(bytes);
            package.size = bytes.size();
            package.kind = "nsis";
            package.executable = "$MANAGED/" + app->name + "/" + app->name + ".exe";
            package.uninstall_executable = "Uninstall.exe";
            records_[target] = std::move(package);
        }
        // Made and served with or without --launcher-update; the option only decides whether the
        // manifest points to it.
        launcher_update_ = std::string(300'000, 'L');
        // Has to follow the loop, since the catalogs are built from records_.
        publish(false);
        return testing::write_bytes(options_.dir / "release.pub", signer_.public_key_file());
    }

    // Rebuilds both channels under one lock, so a request never meets one channel of the old
    // revision beside one of the new. The revision is set first because envelope() reads it. It is
    // not a counter: a second SIGUSR1 signs revision 2 again with fresh times.
    void publish(bool with_pending) {
        const std::lock_guard lock(mutex_);
        revision_ = with_pending ? 2 : 1;
        for (const std::string channel : {"stable", "beta"}) {
            envelopes_[channel] = envelope(channel, with_pending);
        }
    }

    // The new setting.
    bool toggle_slow() {
        // Reading and then writing in two steps is enough because the signal loop is the only
        // caller that changes the flag. A response already handed to the server keeps the pace it
        // was given; the new setting applies from the next package request.
        const bool now = !slow_.load();
        slow_.store(now);
        return now;
    }

    std::string public_key_text() const { return signer_.public_key_text(); }

    // Routes on the request target alone; the HTTP method plays no part. Whatever is not a
    // catalog, a package or a launcher update falls through to the account API, so an unknown path
    // without a session gets 401 rather than 404.
    ServerResponse answer(const ServerRequest& request) {
        const std::string& target = request.target;
        if (target.starts_with("/v1/catalog/")) {
            const std::lock_guard lock(mutex_);
            // 12 is the length of "/v1/catalog/" and 5 that of ".json": "/v1/catalog/beta.json"
            // has 21 characters, which leaves 4, "beta". For a shorter target the unsigned
            // subtraction wraps and substr takes the rest, so "/v1/catalog/beta" also yields
            // "beta"; the suffix test below is what turns it away.
            const std::string channel = target.substr(12, target.size() - 12 - 5);
            const auto found = envelopes_.find(channel);
            if (!target.ends_with(".json") || found == envelopes_.end()) {
                return ServerResponse::text(404, "");
            }
            return ServerResponse::text(200, found->second);
        }
        // No lock is needed: the map does not change after prepare(), and slow_ is atomic.
        if (const auto found = packages_.find(target); found != packages_.end()) {
            ServerResponse response = testing::serve_file(found->second, request);
            if (slow_.load()) {
                response.chunk_size = SLOW_CHUNK;
                response.chunk_delay = SLOW_PAUSE;
            }
            return response;
        }
        if (target.starts_with("/v1/desktop/launcher/")) {
            return launcher_manifest();
        }
        if (target == LAUNCHER_UPDATE_TARGET) {
            return testing::serve_file(launcher_update_, request);
        }
        return account(request);
    }

private:
    const Application* find_app(std::string_view id) const {
        for (const Application& app : base_.apps) {
            if (app.id == id) return &app;
        }
        return nullptr;
    }

    // The one source of the key of packages_ and records_ and of the path in the package URL, for
    // example "/packages/telar-1.4.0.exe". All three have to stay equal for a download to be
    // found.
    static std::string package_target(const Offer& offer) {
        return "/packages/" + offer.app_id + "-" + offer.version + ".exe";
    }

    // Builds and signs the catalog of one channel. The caller holds mutex_. It works on a fresh
    // copy of base_, so publishing again does not pile releases onto those of the previous
    // catalog.
    std::string envelope(const std::string& channel, bool with_pending) const {
        Catalog catalog = base_;
        catalog.revision = revision_;
        catalog.generated_at = static_cast<std::uint64_t>(unix_now());
        // Thirty days in seconds, counted from this publication.
        catalog.expires_at = catalog.generated_at + 30 * 24 * 3600;
        for (Application& app : catalog.apps) {
            for (const Offer& offer : OFFERS) {
                // For telar the stable catalog gets 1.4.0 and the beta catalog gets both 1.4.0 and
                // 1.5.0-beta.1. For arqueo both channels get 1.0.0, and 1.1.0 as well once
                // with_pending is set.
                if (offer.app_id != app.id || (offer.pending && !with_pending) ||
                    (offer.channel == "beta" && channel != "beta")) {
                    continue;
                }
                Release release;
                release.version = offer.version;
                release.channel = offer.channel;
                release.notes = "Versión " + offer.version + " de " + app.name + ".";
                release.published_at =
                    offer.pending ? "2026-02-01T09:00:00Z" : "2026-01-15T09:00:00Z";
                release.packages.emplace("windows-x86_64", records_.at(package_target(offer)));
                app.releases.push_back(std::move(release));
                // Set only when an offer matched; an application without one keeps the status it
                // has in the built-in catalog.
                app.status = "published";
            }
        }
        // The signature covers this compact text, not its Base64 form. Both uses below must take
        // the same string, because writing the catalog a second time in another layout would break
        // verification.
        const auto payload = json::write_compact(catalog_to_json(catalog));
        return json::write_compact(
                   envelope_to_json(Envelope{base64::encode(payload.value_or("")),
                                             signer_.signature_text(payload.value_or(""))}))
            .value_or("");
    }

    // Without the option the answer is 204, no update to offer. With it, the signature is made
    // over the same bytes that the URL serves, and its trusted comment repeats the version of the
    // manifest.
    ServerResponse launcher_manifest() const {
        if (!options_.launcher_update) {
            return ServerResponse::text(204, "");
        }
        const std::string version(LAUNCHER_UPDATE_VERSION);
        const Value manifest = {
            {"version", version},
            {"notes", "Mejoras de estabilidad del Launcher."},
            {"pub_date", "2026-02-01T10:00:00Z"},
            {"platforms",
             {{"windows-x86_64-msi",
               {{"url", "https://updates.halvoren.com" + std::string(LAUNCHER_UPDATE_TARGET)},
                {"signature",
                 signer_.signature_text(
                     launcher_update_,
                     {.trusted_comment = "timestamp:1769940000\tfile:Halvoren-Launcher-" + version +
                                         ".msi\tversion:" + version})}}}}}};
        return json_answer(200, manifest);
    }

    // Assigning headers replaces the whole list that ServerResponse::text may have set, so the
    // content type appears once.
    static ServerResponse json_answer(int status, const Value& body) {
        ServerResponse response = ServerResponse::text(status, body.dump());
        response.headers = {{"Content-Type", "application/json"}};
        return response;
    }

    // The caller holds mutex_ and passes an existing id, since at() throws otherwise. Call it
    // after send_code(), which sets the resend time shown here. The code itself is left out; it is
    // found only in the log.
    Value challenge_json(const std::string& id) const {
        const Challenge& c = challenges_.at(id);
        return {{"id", id},
                {"token", c.token},
                {"email", "d***@halvoren.com"},
                {"expiresAt", c.expires_at},
                {"resendAt", c.resend_at},
                {"serverTime", unix_now()},
                {"purpose", "login"}};
    }

    // Gives the challenge a new code, so the previous one stops working, and restarts the resend
    // wait. Its token and expiry stay as they were. The caller holds mutex_.
    void send_code(const std::string& id) {
        Challenge& c = challenges_[id];
        std::array<unsigned char, 4> raw{};
        RAND_bytes(raw.data(), raw.size());
        // Widened before the shift: a high first byte shifted as an int turns negative, and the
        // code would come out longer than six digits.
        std::uint32_t n = 0;
        // The first byte ends up highest: 01 02 03 04 becomes 16909060, and the remainder below
        // makes the code 909060.
        for (const unsigned char byte : raw) {
            n = n << 8 | byte;
        }
        n %= 1'000'000;
        // Six digits and the terminator fit. The zero padding matters because codes are compared
        // as text: 42 has to become "000042".
        char code[8];
        std::snprintf(code, sizeof(code), "%06u", n);
        c.code = code;
        c.resend_at = unix_now() + RESEND_AFTER;
        log_.line("second-factor code for " + std::string(DEMO_EMAIL) + ": " + c.code);
    }

    // Each operand lies between 2 and 9: a raw byte of 13 gives 2 + 13 % 8 = 7. The service
    // remembers a single captcha, so making one invalidates the one before. The caller holds
    // mutex_.
    Value new_captcha() {
        std::array<unsigned char, 2> raw{};
        RAND_bytes(raw.data(), raw.size());
        const int a = 2 + raw[0] % 8;
        const int b = 2 + raw[1] % 8;
        captcha_token_ = random_hex(16);
        captcha_answer_ = std::to_string(a + b);
        log_.line("captcha " + captcha_token_ + ": " + captcha_answer_);
        return {{"token", captcha_token_},
                {"question", "¿Cuánto es " + std::to_string(a) + " + " + std::to_string(b) + "?"}};
    }

    // An absent member, one that is not a string and a body that is not an object all read as
    // empty. The tests run in this order so that a member is looked up only once it is known to
    // exist.
    static std::string text_member(const Value& body, const char* name) {
        return body.is_object() && body.contains(name) && body[name].is_string()
                   ? body[name].get<std::string>()
                   : std::string();
    }

    // A sign-in takes two calls. The first, with the right password, returns a challenge; after
    // second_factor() has exchanged the code for a proof, the second repeats the credentials with
    // that proof and receives the session token. A due captcha is checked before the password.
    ServerResponse login(const Value& body) {
        const std::lock_guard lock(mutex_);
        if (failures_ >= CAPTCHA_AFTER_FAILURES) {
            // The test for an empty token matters after a captcha has been used: a request without
            // captchaToken would otherwise equal the cleared value.
            const bool passed = !captcha_token_.empty() &&
                                text_member(body, "captchaToken") == captcha_token_ &&
                                text_member(body, "captchaAnswer") == captcha_answer_;
            if (!passed) {
                // Tells a wrong answer from a missing one. Neither adds to failures_, and both get
                // a new question.
                const bool tried = !text_member(body, "captchaToken").empty();
                return json_answer(401, {{"message", "Resuelve el captcha para continuar."},
                                         {"error", tried ? "captcha_invalid" : "captcha_required"},
                                         {"captcha", new_captcha()}});
            }
            // A captcha counts for one attempt. failures_ returns to zero only when a proof is
            // accepted, so until then the next call needs a new one.
            captcha_token_.clear();
        }
        if (text_member(body, "email") != DEMO_EMAIL ||
            text_member(body, "password") != DEMO_PASSWORD) {
            ++failures_;
            log_.line("refused sign-in, failure " + std::to_string(failures_));
            Value refusal = {{"message", "Invalid email or password"},
                             {"error", "invalid_credentials"}};
            // Reads the counter after its increment, so the reply to failure number three brings
            // the question along and the client need not send a fourth attempt just to get it.
            if (failures_ >= CAPTCHA_AFTER_FAILURES) {
                refusal["captcha"] = new_captcha();
            }
            return json_answer(401, refusal);
        }
        const std::string proof = text_member(body, "secondFactorProof");
        // erase() both checks the proof and spends it, so one proof opens one session. An unknown
        // or spent proof is no error: the call goes on to start a new challenge.
        if (!proof.empty() && proofs_.erase(proof) == 1) {
            failures_ = 0;
            const std::string token = random_hex(32);
            sessions_.insert(token);
            log_.line("signed in " + std::string(DEMO_EMAIL));
            return json_answer(200, {{"token", token}, {"user", user()}});
        }
        const std::string id = random_hex(16);
        // The empty code and the zero resend time are placeholders for the moment until
        // send_code() fills them in.
        challenges_[id] = Challenge{random_hex(32), "", unix_now() + CODE_LIFETIME, 0};
        send_code(id);
        return json_answer(200, {{"secondFactorRequired", true},
                                 {"challenge", challenge_json(id)},
                                 {"delivery", "email"}});
    }

    // Serves both actions; failures are reported as status 200 with ok set to false, so the client
    // has to read the body.
    ServerResponse second_factor(const std::string& action, const Value& body) {
        const std::lock_guard lock(mutex_);
        // An unknown id, a wrong token and an expired challenge all get the same message. A
        // challenge is still good during the very second of expires_at.
        const auto found = challenges_.find(text_member(body, "id"));
        if (found == challenges_.end() || found->second.token != text_member(body, "token") ||
            found->second.expires_at < unix_now()) {
            return json_answer(
                200,
                {{"ok", false}, {"message", "El código ha caducado. Inicia sesión de nuevo."}});
        }
        if (action == "resend") {
            if (unix_now() < found->second.resend_at) {
                return json_answer(
                    200, {{"ok", false},
                          {"message", "Espera unos segundos antes de pedir otro código."}});
            }
            // The iterator stays valid, because send_code() finds the existing entry and inserts
            // nothing.
            send_code(found->first);
            return json_answer(
                200,
                {{"ok", true}, {"challenge", challenge_json(found->first)}, {"delivery", "email"}});
        }
        // A wrong code leaves the challenge in place, so the user can try again until it expires.
        if (text_member(body, "code") != found->second.code) {
            return json_answer(200, {{"ok", false}, {"message", "El código no es correcto."}});
        }
        // Removed before the proof is handed out, so a code can be exchanged only once.
        challenges_.erase(found);
        const std::string proof = random_hex(32);
        proofs_.insert(proof);
        return json_answer(200, {{"ok", true}, {"proof", proof}});
    }

    static Value user() { return {{"name", "Lucía Demo"}, {"email", std::string(DEMO_EMAIL)}}; }

    // account() lets only companies 7 and 12 through, so the second answer is that of company 12.
    // One balance is a fraction and the other a whole number, which makes the client read both.
    static Value overview(std::uint64_t company) {
        if (company == 7) {
            return {{"state", "active"},
                    {"effective_plan", "pro"},
                    {"plans", {{{"version_id", "pro"}, {"name", "Pro"}}}},
                    {"credits",
                     {{"wallet", {{"balance_raw", 250.5}}}, {"wallet_state", "observed_raw"}}}};
        }
        return {{"state", "trialing"},
                {"effective_plan", "equipo"},
                {"plans", {{{"version_id", "equipo"}, {"name", "Equipo"}}}},
                {"credits", {{"wallet", {{"balance_raw", 40}}}, {"wallet_state", "observed_raw"}}}};
    }

    // An empty body is parsed as null, and one that is not JSON also becomes null, so the handlers
    // see missing members instead of an error.
    ServerResponse account(const ServerRequest& request) {
        const auto parsed = json::parse(request.body.empty() ? "null" : request.body);
        const Value body = parsed ? *parsed : Value();
        const std::string& target = request.target;
        // Covers every path under /v1/auth/, sign-out included, but not /v1/team/login-global.
        if (target.starts_with("/v1/auth/") && options_.rate_limit) {
            return json_answer(
                429, {{"message", "Too many login attempts"}, {"error", "too_many_attempts"}});
        }
        // login() and second_factor() lock mutex_ themselves, so they have to be called before the
        // lock further down; std::mutex cannot be taken twice by one thread.
        if (target == "/v1/auth/login") return login(body);
        if (target == "/v1/team/login-global") {
            return json_answer(
                401, {{"message", "Invalid email or password"}, {"error", "invalid_credentials"}});
        }
        if (target == "/v1/auth/second-factor/verify") return second_factor("verify", body);
        if (target == "/v1/auth/second-factor/resend") return second_factor("resend", body);

        const std::string authorization = request.header("authorization");
        // 7 is the length of "Bearer ". Any other scheme leaves the token empty, and an empty
        // token is never in sessions_.
        const std::string token =
            authorization.starts_with("Bearer ") ? authorization.substr(7) : std::string();
        const std::lock_guard lock(mutex_);
        if (!sessions_.contains(token)) {
            return json_answer(401,
                               {{"message", "Tu sesión ha caducado. Inicia sesión de nuevo."}});
        }
        if (target == "/v1/users/me") return json_answer(200, user());
        if (target == "/v1/team/session") return json_answer(200, {{"data", user()}});
        if (target == "/v1/team/companies" || target == "/v1/enterprise-billing/companies") {
            return json_answer(200, {{"data",
                                      {{"companies",
                                        {{{"idcompany", 7}, {"name", "Talleres Lucía"}},
                                         {{"idcompany", 12}, {"name", "Estudio Norte"}}}}}}});
        }
        if (target == "/v1/enterprise-billing/overview") {
            // A missing company_id and one that is not an unsigned number end in the same 404 as
            // an unknown company.
            const auto company = body.is_object() && body.contains("company_id")
                                     ? json::as_u64(body["company_id"])
                                     : std::nullopt;
            if (!company || (*company != 7 && *company != 12)) {
                return json_answer(404, {{"message", "No encontramos esa empresa."}});
            }
            return json_answer(200, {{"data", overview(*company)}});
        }
        // Leaves the session open; only /v1/auth/logout below ends it.
        if (target == "/v1/team/logout") return json_answer(200, {{"ok", true}});
        if (target == "/v1/auth/logout") {
            sessions_.erase(token);
            log_.line("signed out");
            return json_answer(200, {{"ok", true}});
        }
        return json_answer(404, {{"message", "No existe " + target}});
    }

    // A sign-in waiting for its code. The client must present the id and the token together; both
    // times are Unix seconds.
    struct Challenge {
        std::string token;
        std::string code;
        std::int64_t expires_at = 0;
        std::int64_t resend_at = 0;
    };

    const Options& options_;
    Log& log_;
    const testing::TestSigner signer_;
    std::atomic<bool> slow_;
    Catalog base_;
    std::map<std::string, std::string> packages_;  // by target; fixed once serving
    std::map<std::string, Package> records_;       // by target
    std::string launcher_update_;

    // Guards all the members declared below it. Those above are either fixed once prepare()
    // returns or, like slow_ and the log, do their own synchronizing.
    std::mutex mutex_;
    std::uint64_t revision_ = 1;
    std::map<std::string, std::string> envelopes_;  // by channel
    // Counted for the whole service, not per client or address.
    int failures_ = 0;
    std::string captcha_token_;
    std::string captcha_answer_;
    std::map<std::string, Challenge> challenges_;  // by id
    // Added by second_factor() and spent by login().
    std::set<std::string> proofs_;
    // Held in memory only, so restarting the service signs everyone out.
    std::set<std::string> sessions_;
};

// Gives nothing for an unknown argument, a missing folder or a --dir without a value, which fails
// the first test and reaches the last branch.
std::optional<Options> read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            // Made absolute because the path goes into scripts and a configuration that other
            // processes use from their own working directories.
            options.dir = fs::absolute(argv[++i]);
        } else if (arg == "--slow") {
            options.slow = true;
        } else if (arg == "--rate-limit") {
            options.rate_limit = true;
        } else if (arg == "--launcher-update") {
            options.launcher_update = true;
        } else {
            return std::nullopt;
        }
    }
    // The folder is written into shell scripts between single quotes.
    if (options.dir.empty() || options.dir.string().find('\'') != std::string::npos) {
        return std::nullopt;
    }
    return options;
}

}  // namespace

// Exits with 2 on a bad command line, 1 when a file cannot be written and 0 on a stop signal.
int main(int argc, char** argv) {
    const std::optional<Options> options = read_options(argc, argv);
    if (!options) {
        std::cerr << "usage: halvoren-dev-service --dir DIR [--slow] [--rate-limit] "
                     "[--launcher-update]\n";
        return 2;
    }
    std::error_code error;
    // Comes before the log, since opening a file does not create its folder. The error is looked
    // at below, before prepare() runs.
    fs::create_directories(options->dir / "data", error);
    Log log(options->dir / "service.log");
    DevService service(*options, log);
    if (error || !service.prepare() ||
        !testing::write_bytes(options->dir / "ca.pem", testing::HttpsServer::test_ca_pem())) {
        std::cerr << "halvoren-dev-service: cannot prepare " << options->dir << '\n';
        return 1;
    }

    // Blocked before the server's threads start, so only sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) {
        sigaddset(&signals, s);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Declared after the service, so on exit the server is destroyed first and no handler outlives
    // what it refers to.
    testing::HttpsServer server([&service](const ServerRequest& r) { return service.answer(r); });
    const Value config = {
        {"dataDir", (options->dir / "data").string()},
        {"extraCaFile", (options->dir / "ca.pem").string()},
        {"connectTo", server.connect_to()},
        {"releasePublicKey", service.public_key_text()},
        {"installerProgram", std::string(HALVOREN_FIXTURES_DIR) + "/fake_installer.sh"}};
    // Written before the JSON line is printed: whoever waits for that line may open the
    // configuration at once.
    if (!testing::write_bytes(options->dir / "config.json", config.dump(2) + "\n")) {
        std::cerr << "halvoren-dev-service: cannot write the configuration\n";
        return 1;
    }
    log.line("listening on 127.0.0.1:" + std::to_string(server.port()));
    std::cout << Value{{"port", server.port()},
                       {"config", (options->dir / "config.json").string()},
                       {"log", (options->dir / "service.log").string()}}
                     .dump()
              << std::endl;

    for (;;) {
        int received = 0;
        // Signals are taken here as ordinary return values, one at a time, so the branches may
        // lock, allocate and write to the log, which a signal handler must not do.
        sigwait(&signals, &received);
        if (received == SIGUSR1) {
            service.publish(true);
            log.line("published Arqueo 1.1.0 (catalog revision 2)");
        } else if (received == SIGUSR2) {
            log.line(service.toggle_slow() ? "slow downloads on" : "slow downloads off");
        } else {
            return 0;
        }
    }
}
