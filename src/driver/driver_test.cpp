// The headless driver end to end, as a separate process fed through pipes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "catalog/records.hpp"
#include "child_process.hpp"
#include "download_fixture.hpp"
#include "fake_service.hpp"
#include "https_server.hpp"
#include "json_helpers.hpp"
#include "lib/dispatcher.hpp"
#include "os/environment.hpp"
#include "product_config.hpp"
#include "signed_catalog.hpp"
#include "state/local_files.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "support/path_text.hpp"
#include "test_environment.hpp"
#include "test_folder.hpp"
#include "test_signer.hpp"

namespace halvoren {
namespace {

using testing::parse;

using testing::catalog_server;
using testing::FakeService;
using testing::HttpsServer;
using testing::json_response;
using testing::msi_application;
using testing::read_test_file;
using testing::ServerRequest;
using testing::ServerResponse;
using testing::signed_envelope;
using testing::TestFolder;
using testing::TestSigner;
using testing::write_test_file;

struct Finished {
    int exit_code = -1;
    std::vector<std::string> lines;  // stdout
    std::string errors;              // stderr
};

// The driver as a child process fed through pipes: lines go in as the test sends them, lines
// come out as the test waits for them. stderr goes to `error_file`, so only stdout needs reading
// while the driver runs. A `wrapper` (a program found on the PATH, and its arguments) starts the
// driver when given.
class DriverProcess {
public:
    DriverProcess(const std::vector<std::string>& args, const std::filesystem::path& error_file,
                  const std::vector<std::string>& wrapper = {})
        : error_file_(error_file), child_(command(args, wrapper), error_file) {
        if (!child_.started()) {
            ADD_FAILURE() << "the driver could not be started";
        }
    }

    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    // Writes `text` as it is (lines end with "\n").
    void send(std::string_view text) {
        if (!child_.write(text)) {
            ADD_FAILURE() << "the driver stopped reading its input";
        }
    }

    // Reads output lines until one satisfies `wanted` and returns it; every line read is kept.
    // None, and a test failure, when the driver ends or `limit` passes first.
    std::optional<json::Value> wait_for(const std::function<bool(const json::Value&)>& wanted,
                                        std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            while (next_unchecked_ < lines_.size()) {
                const json::Value line = parse(lines_[next_unchecked_++]);
                if (wanted(line)) {
                    return line;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) {
                ADD_FAILURE() << "the driver ended or fell silent before the awaited line";
                return std::nullopt;
            }
        }
    }

    // The reply to the command with this id.
    std::optional<json::Value> reply(const json::Value& id,
                                     std::chrono::seconds limit = std::chrono::seconds(60)) {
        return wait_for(
            [&](const json::Value& line) { return line.contains("id") && line["id"] == id; },
            limit);
    }

    // Ends the driver's input; it goes on with what it has read.
    void close_input() { child_.close_input(); }

    // Closes the driver's input, reads the rest of its output and waits for it to end.
    Finished finish() {
        child_.close_input();
        while (read_some(-1)) {
        }
        Finished finished;
        finished.exit_code = child_.wait();
        finished.lines = lines_;
        finished.errors = read_test_file(error_file_);
        return finished;
    }

    // Every whole line read so far.
    const std::vector<std::string>& lines() const { return lines_; }

private:
    static std::vector<std::string> command(const std::vector<std::string>& args,
                                            const std::vector<std::string>& wrapper) {
        std::vector<std::string> argv = wrapper;
        argv.push_back(HALVOREN_DRIVER);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Waits at most `timeout_ms` (forever when negative) for output; false at its end or on
    // timeout.
    bool read_some(int timeout_ms) {
        if (!child_.read(pending_, timeout_ms)) {
            return false;
        }
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            std::string line = pending_.substr(0, end);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();  // a text-mode stream on Windows
            }
            lines_.push_back(std::move(line));
            pending_.erase(0, end + 1);
        }
        return true;
    }

    std::filesystem::path error_file_;
    testing::ChildProcess child_;
    std::string pending_;
    std::vector<std::string> lines_;
    std::size_t next_unchecked_ = 0;
};

// Runs the driver with `args`, feeds it `input`, closes its stdin and waits for it to end.
Finished run_driver(const std::vector<std::string>& args, const std::string& input,
                    const std::filesystem::path& error_file,
                    const std::vector<std::string>& wrapper = {}) {
    DriverProcess driver(args, error_file, wrapper);
    // The input is far below a pipe's capacity, so writing it all first cannot block for long.
    driver.send(input);
    return driver.finish();
}

json::Value rejection(const char* message) { return command_error_to_json(command_error(message)); }

// Each reply line by its id; events are left out.
std::map<json::Value, json::Value> replies_by_id(const std::vector<std::string>& lines) {
    std::map<json::Value, json::Value> replies;
    for (const std::string& line : lines) {
        json::Value value = parse(line);
        if (value.contains("id")) {
            replies[value["id"]] = value;
        }
    }
    return replies;
}

class Driver : public ::testing::Test {
protected:
    // Runs the driver on this test's data folder with `config` as its configuration file.
    Finished run(const std::string& config, const std::string& input) {
        write_test_file(config_file, config);
        return run_driver({"--data-dir", data_dir.string(), "--config", config_file.string()},
                          input, folder / "stderr.txt");
    }

    // A driver that takes its catalog and packages from `server`, with the installer stand-in
    // steered by the files in `fake_dir`.
    DriverProcess start_installing_driver(const TestSigner& signer, const HttpsServer& server,
                                          const std::filesystem::path& fake_dir) {
        write_test_file(folder / "test-ca.pem", HttpsServer::test_ca_pem());
        write_test_file(config_file, *json::write_compact(json::Value{
                                         {"catalogBase", "https://updates.halvoren.com"},
                                         {"releasePublicKey", signer.public_key_text()},
                                         {"extraCaFile", (folder / "test-ca.pem").string()},
                                         {"connectTo", server.connect_to()},
                                         {"installerProgram", HALVOREN_FAKE_INSTALLER},
                                     }));
#ifdef _WIN32
        // The driver inherits this process's environment.
        testing::set_environment_variable("HALVOREN_FAKE_INSTALLER_DIR", fake_dir.string());
        return DriverProcess({"--data-dir", data_dir.string(), "--config", config_file.string()},
                             folder / "stderr.txt");
#else
        return DriverProcess({"--data-dir", data_dir.string(), "--config", config_file.string()},
                             folder / "stderr.txt",
                             {"env", "HALVOREN_FAKE_INSTALLER_DIR=" + fake_dir.string()});
#endif
    }

    TestFolder folder;
    const std::filesystem::path data_dir = folder / "local";
    const std::filesystem::path app_data = data_dir / product::identifier;
    const std::filesystem::path config_file = folder / "driver.json";
};

TEST_F(Driver, AnswersCommandsAndEventsAsJsonLines) {
    // An installed application whose executable exists.
    const std::filesystem::path app_dir = folder / "apps" / "nota";
    std::filesystem::create_directories(app_dir);
    std::filesystem::create_directories(app_data);
    write_test_file(app_dir / "nota.exe", "MZ");
    Installation nota;
    nota.app_id = "nota";
    nota.executable = (app_dir / "nota.exe").string();
    nota.kind = "exe";
    ASSERT_TRUE(write_installations_file(app_data / "installations.json", {nota}));

    const Finished finished = run(
        R"({"recordOpener":true,"recordStarts":true})",
        R"({"id":1,"cmd":"save_settings","args":{"theme":"dark","channel":"beta","checkOnStartup":false,"closeToTray":true,"companyId":9,"deviceId":"ignored"}}
{"id":"link","cmd":"open_link","args":{"url":"https://HALVOREN.com/ayuda?tema=1"}}
{"id":3,"cmd":"open_link","args":{"url":"https://example.com/"}}
{"id":4,"cmd":"open_app","args":{"appId":"ostrana"}}
{"id":5,"cmd":"open_app","args":{"appId":"nota"}}
{"id":6,"cmd":"cancel_install","args":{"appId":"nota"}}
{"id":[7],"cmd":"Open_app","args":{"appId":"nota"}}
not json
{"id":9,"args":{}}
{"id":10,"cmd":"open_app"}

{"id":"task","cmd":"account_details","args":{"companyId":-1}}
)");
    EXPECT_EQ(finished.exit_code, 0) << finished.errors;
    ASSERT_EQ(finished.lines.size(), 13u) << finished.errors;
    const auto& lines = finished.lines;

    // save_settings: the saved settings, also in settings.json; deviceId is the launcher's.
    const json::Value saved = parse(lines[0]);
    ASSERT_TRUE(saved.contains("ok")) << lines[0];
    EXPECT_EQ(saved["id"], 1);
    const json::Value& settings = saved["ok"];
    EXPECT_EQ(settings["theme"], "dark");
    EXPECT_EQ(settings["channel"], "beta");
    EXPECT_EQ(settings["checkOnStartup"], false);
    EXPECT_EQ(settings["closeToTray"], true);
    EXPECT_EQ(settings["companyId"], 9);
    EXPECT_NE(settings["deviceId"], "ignored");
    // Written straight from the record: declared member order, not byte order.
    EXPECT_TRUE(lines[0].starts_with(
        R"({"id":1,"ok":{"theme":"dark","channel":"beta","checkOnStartup":false,"closeToTray":true,"companyId":9,"deviceId":)"))
        << lines[0];
    EXPECT_EQ(parse(read_test_file(app_data / "settings.json")), settings);

    // open_link: the opener gets the normalised address; another domain never reaches it.
    EXPECT_EQ(lines[1], R"({"event":"opened-url","payload":"https://halvoren.com/ayuda?tema=1"})");
    EXPECT_EQ(lines[2], R"({"id":"link","ok":null})");
    EXPECT_EQ(parse(lines[3]),
              (json::Value{{"id", 3}, {"error", rejection("El enlace no pertenece a Halvoren.")}}));

    // open_app: not installed; installed, started in its own folder.
    EXPECT_EQ(parse(lines[4]),
              (json::Value{{"id", 4}, {"error", rejection("La aplicación no está instalada.")}}));
    EXPECT_EQ(parse(lines[5]), (json::Value{{"event", "started"},
                                            {"payload",
                                             {{"program", (app_dir / "nota.exe").string()},
                                              {"workingDir", app_dir.string()}}}}));
    EXPECT_EQ(lines[6], R"({"id":5,"ok":null})");

    EXPECT_EQ(lines[7], R"({"id":6,"ok":null})");

    // The unknown name, the two bad lines, the missing argument.
    EXPECT_EQ(parse(lines[8]),
              (json::Value{{"id", {7}}, {"error", unknown_command_rejection("Open_app")}}));
    for (const std::string& line : {lines[9], lines[10]}) {
        const json::Value bad = parse(line);
        EXPECT_EQ(bad["id"], nullptr) << line;
        EXPECT_TRUE(bad["error"].is_string()) << line;
    }
    const json::Value missing = parse(lines[11]);
    EXPECT_EQ(missing["id"], 10);
    ASSERT_TRUE(missing["error"].is_string()) << lines[11];
    EXPECT_NE(missing["error"].get<std::string>().find("«appId»"), std::string::npos);

    // The task read last is answered before the driver ends.
    const json::Value task = parse(lines[12]);
    EXPECT_EQ(task["id"], "task");
    ASSERT_TRUE(task["error"].is_string()) << lines[12];
    EXPECT_NE(task["error"].get<std::string>().find("«companyId»"), std::string::npos);
}

// Lines nested far beyond any call, in the id or in the arguments, are bad lines like any
// other; the driver goes on with the next.
TEST_F(Driver, DeeplyNestedLinesAreRefusedAndTheDriverGoesOn) {
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    const std::string deep_object = [] {
        std::string text;
        for (int i = 0; i < 5000; ++i) {
            text += R"({"a":)";
        }
        return text + "1" + std::string(5000, '}');
    }();
    const Finished finished =
        run("{}", R"({"id":)" + deep + R"(,"cmd":"get_snapshot"})" + "\n" +
                      R"({"id":1,"cmd":"save_settings","args":)" + deep_object + "}\n" +
                      R"({"id":2,"cmd":"email_factor","args":{"action":"send","body":)" + deep +
                      "}}\n" + R"({"id":3,"cmd":"open_app","args":{"appId":"nota"}})" + "\n");
    EXPECT_EQ(finished.exit_code, 0) << finished.errors;
    ASSERT_EQ(finished.lines.size(), 4u) << finished.errors;
    for (std::size_t i = 0; i < 3; ++i) {
        const json::Value bad = parse(finished.lines[i]);
        EXPECT_EQ(bad["id"], nullptr) << finished.lines[i];
        EXPECT_TRUE(bad["error"].is_string()) << finished.lines[i];
    }
    EXPECT_EQ(parse(finished.lines[3]),
              (json::Value{{"id", 3}, {"error", rejection("La aplicación no está instalada.")}}));
}

TEST_F(Driver, FailingOpenerIsReported) {
    const Finished finished =
        run(R"({"recordOpener":true,"failOpener":true})",
            R"({"id":1,"cmd":"open_link","args":{"url":"https://halvoren.com/"}})"
            "\n");
    EXPECT_EQ(finished.exit_code, 0) << finished.errors;
    ASSERT_EQ(finished.lines.size(), 1u) << finished.errors;
    EXPECT_EQ(parse(finished.lines[0]),
              (json::Value{{"id", 1},
                           {"error", rejection("No se pudo abrir el navegador predeterminado.")}}));
}

TEST_F(Driver, RefusesBadConfigurationAndUsage) {
    const struct {
        const char* name;
        std::optional<std::string> config;  // none: no --config at all
        std::vector<std::string> args;      // replace the usual ones when not empty
    } cases[] = {
        {"unknown member", R"({"recordOpener":true,"recordOpeners":true})", {}},
        {"wrong type", R"({"recordStarts":"yes"})", {}},
        {"empty text", R"({"apiBase":""})", {}},
        {"connectTo not a list of strings", R"({"connectTo":["a:443:127.0.0.1:1",2]})", {}},
        {"not JSON", "{recordOpener:true}", {}},
        {"not an object", "[]", {}},
        {"repeated member", R"({"apiBase":"https://a.test","apiBase":"https://b.test"})", {}},
        {"unreadable extraCaFile", R"({"extraCaFile":"missing.pem"})", {}},
        {"no --data-dir", std::nullopt, {"--config", config_file.string()}},
        {"unknown option", std::nullopt, {"--data-dir", data_dir.string(), "--verbose", "1"}},
        {"missing config file",
         std::nullopt,
         {"--data-dir", data_dir.string(), "--config", (folder / "missing.json").string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Finished finished;
        if (c.config) {
            finished = run(*c.config, R"({"id":1,"cmd":"cancel_install","args":{"appId":"a"}})"
                                      "\n");
        } else {
            finished = run_driver(c.args, "", folder / "stderr.txt");
        }
        EXPECT_EQ(finished.exit_code, 2);
        EXPECT_TRUE(finished.lines.empty());
        EXPECT_FALSE(finished.errors.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(data_dir));
}

TEST_F(Driver, RefreshedCatalogIsTrustedAgainAfterAnOfflineRestart) {
    // A catalog signed for this test, valid for a long time so the driver's real clock accepts it.
    const TestSigner signer;
    const json::Value catalog = {
        {"schemaVersion", 1},           {"revision", 42},
        {"generatedAt", 1700000000},    {"expiresAt", 4102444800},
        {"apps", json::Value::array()},
    };
    const std::string payload = *json::write_compact(catalog);
    const std::string envelope = *json::write_compact(
        envelope_to_json(Envelope{base64::encode(payload), signer.signature_text(payload)}));
    write_test_file(folder / "test-ca.pem", HttpsServer::test_ca_pem());
    const auto config = [&](const std::vector<std::string>& connect_to) {
        return *json::write_compact(json::Value{
            {"catalogBase", "https://updates.halvoren.com"},
            {"releasePublicKey", signer.public_key_text()},
            {"extraCaFile", (folder / "test-ca.pem").string()},
            {"connectTo", connect_to},
        });
    };
    // get_snapshot answers inline, before the refresh task starts.
    const std::string commands = R"({"id":1,"cmd":"get_snapshot"}
{"id":2,"cmd":"refresh_catalog"}
)";

    std::vector<std::string> connect_to;
    {
        HttpsServer server(
            [&](const ServerRequest&) { return ServerResponse::text(200, envelope); });
        connect_to = server.connect_to();
        const Finished online = run(config(connect_to), commands);
        EXPECT_EQ(online.exit_code, 0) << online.errors;
        auto replies = replies_by_id(online.lines);
        ASSERT_EQ(replies.size(), 2u) << online.errors;
        json::Value before = replies[1];
        ASSERT_TRUE(before.contains("ok")) << before;
        EXPECT_EQ(before["ok"]["catalogTrusted"], false);
        json::Value refreshed = replies[2];
        ASSERT_TRUE(refreshed.contains("ok")) << refreshed;
        EXPECT_EQ(refreshed["ok"]["catalog"]["revision"], 42);
        EXPECT_EQ(refreshed["ok"]["catalogTrusted"], true);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].target, "/v1/catalog/stable.json");
    }

    // Restarted on the same folder with the server gone: the cache is trusted, the refresh
    // finds nobody.
    const Finished offline = run(config(connect_to), commands);
    EXPECT_EQ(offline.exit_code, 0) << offline.errors;
    auto replies = replies_by_id(offline.lines);
    ASSERT_EQ(replies.size(), 2u) << offline.errors;
    json::Value restarted = replies[1];
    ASSERT_TRUE(restarted.contains("ok")) << restarted;
    EXPECT_EQ(restarted["ok"]["catalog"]["revision"], 42);
    EXPECT_EQ(restarted["ok"]["catalogTrusted"], true);
    EXPECT_EQ(replies[2]["error"],
              rejection("No hay conexión con el catálogo. Conservamos tus aplicaciones locales."));
}

// The driver on a private session bus whose keyring lives on disk under `home`: the real Secret
// Service keeps the session, no keyring of the user is touched, and since the keyring is unlocked
// with the same password each time, what one run stores the next run finds. Starts the driver only
// once the keyring daemon owns its bus name, so no request starts a second, locked daemon.
std::vector<std::string> with_private_keyring([[maybe_unused]] const std::filesystem::path& home) {
#ifdef _WIN32
    // Windows: the Credential Manager of wine's prefix, which needs no unlocking.
    return {};
#else
    return {"env",
            "-u",
            "XDG_RUNTIME_DIR",
            "-u",
            "GNOME_KEYRING_CONTROL",
            "HOME=" + home.string(),
            "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
            "dbus-run-session",
            "--",
            "sh",
            "-c",
            R"(printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 100 ]; then echo "the Secret Service did not start" >&2; exit 1; fi
    sleep 0.1
done
exec "$@")",
            "sh"};
#endif
}

TEST_F(Driver, SignInWithSecondFactorOutlivesARestartUntilLogout) {
    const json::Value user = {{"email", "ana@example.es"}, {"name", "Ana"}};
    const json::Value companies = parse(R"([{"idcompany":7,"name":"Ostrana SL"}])");
    const json::Value challenge = {{"secondFactorRequired", true},
                                   {"challenge", {{"id", "ch-1"}, {"token", "ct-1"}}},
                                   {"delivery", "a***@example.es"}};
    const json::Value verified = {{"ok", true}, {"data", {{"proof", "proof-1"}}}};
    FakeService service;
    // The service asks for the second factor until the login carries the proof it handed out.
    service.on("/v1/auth/login", [&](const ServerRequest& request) {
        return parse(request.body).value("secondFactorProof", json::Value()) == "proof-1"
                   ? json_response(200, {{"token", "tok-e2e"}, {"user", user}})
                   : json_response(200, challenge);
    });
    service.on("/v1/auth/second-factor/verify", json_response(200, verified));
    service.on("/v1/users/me", [&](const ServerRequest& request) {
        return request.header("authorization") == "Bearer tok-e2e"
                   ? json_response(200, user)
                   : json_response(401, {{"message", "Sesión no válida."}});
    });
    service.on("/v1/team/companies", json_response(200, {{"data", {{"companies", companies}}}}));

    write_test_file(folder / "test-ca.pem", HttpsServer::test_ca_pem());
    write_test_file(config_file, *json::write_compact(json::Value{
                                     {"apiBase", "https://api.halvoren.com"},
                                     {"extraCaFile", (folder / "test-ca.pem").string()},
                                     {"connectTo", service.connect_to()},
                                 }));
    const std::filesystem::path home = folder / "home";
    std::filesystem::create_directories(home / ".local" / "share" / "keyrings");
    // One run of the driver; its replies by id (tasks may answer in any order).
    const auto run = [&](const std::string& lines) {
        const Finished finished =
            run_driver({"--data-dir", data_dir.string(), "--config", config_file.string()}, lines,
                       folder / "stderr.txt", with_private_keyring(home));
        EXPECT_EQ(finished.exit_code, 0) << finished.errors;
        std::map<int, json::Value> replies;
        for (const std::string& line : finished.lines) {
            const json::Value reply = parse(line);
            replies[reply.value("id", 0)] = reply;
        }
        return replies;
    };
    const std::string credentials = R"("email":"ana@example.es","password":"pw","remember":true)";

    // The first attempt brings the challenge back unchanged; the page verifies the code.
    auto replies = run(
        R"({"id":1,"cmd":"login","args":{)" + credentials + "}}\n" +
        R"({"id":2,"cmd":"email_factor","args":{"action":"verify","body":{"id":"ch-1","token":"ct-1","code":"123456"}}})"
        "\n");
    EXPECT_EQ(replies[1], (json::Value{{"id", 1}, {"ok", challenge}}));
    EXPECT_EQ(replies[2], (json::Value{{"id", 2}, {"ok", verified}}));

    // Signing in again with the proof, remembered.
    replies = run(R"({"id":3,"cmd":"login","args":{)" + credentials +
                  R"(,"secondFactorProof":"proof-1"}})" + "\n");
    EXPECT_EQ(replies[3], (json::Value{{"id", 3}, {"ok", {{"user", user}}}}));

    // Restarted: the session comes back from the system's store.
    replies = run(R"({"id":4,"cmd":"restore_session"})"
                  "\n");
    EXPECT_EQ(
        replies[4],
        (json::Value{{"id", 4},
                     {"ok", {{"companies", companies}, {"user", user}, {"warning", nullptr}}}}));

    // Signed out, and restarted: nothing is left to restore, and nothing more is sent.
    replies = run(R"({"id":5,"cmd":"logout"})"
                  "\n");
    EXPECT_EQ(replies[5], (json::Value{{"id", 5}, {"ok", nullptr}}));
    const std::size_t sent = service.requests().size();
    replies = run(R"({"id":6,"cmd":"restore_session"})"
                  "\n");
    EXPECT_EQ(
        replies[6],
        (json::Value{{"id", 6}, {"ok", {{"companies", json::Value::array()}, {"user", nullptr}}}}));
    EXPECT_EQ(service.requests().size(), sent);
}

std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Where the driver on `data_dir` puts an application published as "$MANAGED/`relative`": the
// shared folder's "Applications", the host's separator, then the published part as it is.
std::filesystem::path published_path(const std::filesystem::path& data_dir,
                                     std::string_view relative) {
    std::filesystem::path::string_type text = (data_dir / "Halvoren" / "Applications").native();
    text += std::filesystem::path::preferred_separator;
    text += path_from_utf8(relative).native();
    return std::filesystem::path(std::move(text));
}

bool is_progress_of(const json::Value& line, std::string_view app_id) {
    return line.value("event", "") == "installation-progress" &&
           line["payload"].value("appId", "") == app_id;
}

// Installs one application from a signed catalog with the installer stand-in, cancels the
// download of a second, larger one, and uninstalls the first again, all through one driver.
TEST_F(Driver, InstallCancelAndUninstallThroughTheDriver) {
    const TestSigner signer;
    const std::string small = testing::pattern_bytes(300'000, 7);
    // Ranged (16 MiB or more) and sent slowly, so the cancel lands in the middle of it.
    const std::string large = testing::pattern_bytes(20'000'000, 11);
    const std::string nota_code = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
    const std::string envelope =
        signed_envelope({msi_application("nota", "Nota", nota_code, small, signer),
                         msi_application("grande", "Grande",
                                         "{6F9619FF-8B86-D011-B42D-00C04FC964AA}", large, signer)},
                        5, signer);

    // The large package comes slowly, so the cancel lands in the middle of it.
    HttpsServer server = catalog_server(
        envelope, {{"/nota/nota-1.0.0.msi", &small}, {"/grande/grande-1.0.0.msi", &large}},
        "/grande/grande-1.0.0.msi");

    // The installer stand-in creates the application's executable; later it removes it.
    const std::filesystem::path fake_dir = folder / "fake-installer";
    std::filesystem::create_directories(fake_dir);
    const std::filesystem::path executable = published_path(data_dir, "Nota/Nota.exe");
    write_test_file(fake_dir / "create", path_to_utf8(executable) + "\n");
    DriverProcess driver = start_installing_driver(signer, server, fake_dir);
    const std::filesystem::path downloads = app_data / "downloads";

    // The signed catalog from the server.
    driver.send(R"({"id":1,"cmd":"refresh_catalog"})"
                "\n");
    const std::optional<json::Value> refreshed = driver.reply(1);
    ASSERT_TRUE(refreshed && refreshed->contains("ok")) << read_test_file(folder / "stderr.txt");
    EXPECT_EQ((*refreshed)["ok"]["catalogTrusted"], true);
    EXPECT_EQ((*refreshed)["ok"]["catalog"]["revision"], 5);

    // Install: download, verify, the installer, the record.
    driver.send(R"({"id":2,"cmd":"install_app","args":{"appId":"nota"}})"
                "\n");
    const std::optional<json::Value> installed = driver.reply(2);
    ASSERT_TRUE(installed);
    EXPECT_EQ(*installed, (json::Value{{"id", 2}, {"ok", nullptr}}));
    std::vector<json::Value> phases;
    for (const std::string& line : driver.lines()) {
        const json::Value value = parse(line);
        if (is_progress_of(value, "nota") &&
            value["payload"]["bytesPerSecond"].is_null()) {  // not a periodic event
            phases.push_back(value["payload"]);
        }
    }
    const auto progress = [](const char* phase, std::uint64_t received, std::uint64_t total,
                             const char* message, bool cancellable) {
        return json::Value{{"appId", "nota"},          {"phase", phase},
                           {"received", received},     {"total", total},
                           {"message", message},       {"cancellable", cancellable},
                           {"bytesPerSecond", nullptr}};
    };
    const std::uint64_t size = small.size();
    EXPECT_EQ(phases,
              (std::vector<json::Value>{
                  progress("downloading", 0, size,
                           "Descargando desde la distribución segura de Halvoren…", true),
                  progress("verifying", size, size,
                           "Verificando la firma de Halvoren y la integridad del paquete…", true),
                  progress("installing", size, size,
                           "El instalador del sistema está trabajando. Completa sus pasos y "
                           "permisos.",
                           false),
                  progress("complete", size, size, "Aplicación lista para abrir.", false),
              }));
    // The stand-in ran as the Windows Installer on the downloaded package, now removed.
    const std::string calls = read_test_file(fake_dir / "calls");
    const std::string download_prefix = path_to_utf8(downloads / "nota-");
    ASSERT_TRUE(calls.starts_with("/i\n" + download_prefix)) << calls;
    const std::size_t path_end = calls.find('\n', 3);
    const std::string download = calls.substr(3, path_end - 3);
    EXPECT_EQ(download.size(), download_prefix.size() + 36 + 4) << download;
    EXPECT_TRUE(download.ends_with(".msi")) << download;
    EXPECT_EQ(calls.substr(path_end), "\n/passive\n/norestart\n--\n");
    EXPECT_EQ(files_in(downloads), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::is_regular_file(executable));

    driver.send(R"({"id":3,"cmd":"get_snapshot"})"
                "\n");
    const std::optional<json::Value> with_nota = driver.reply(3);
    ASSERT_TRUE(with_nota && with_nota->contains("ok"));
    const json::Value& records = (*with_nota)["ok"]["installations"];
    ASSERT_EQ(records.size(), 1u) << records;
    json::Value record = records[0];
    EXPECT_GT(record.value("installedAt", std::uint64_t{0}), 1700000000u);
    record.erase("installedAt");
    EXPECT_EQ(record, (json::Value{{"appId", "nota"},
                                   {"name", "Nota"},
                                   {"version", "1.0.0"},
                                   {"executable", path_to_utf8(executable)},
                                   {"kind", "msi"},
                                   {"managed", true},
                                   {"uninstallExecutable", nullptr},
                                   {"productCode", nota_code}}));
    EXPECT_EQ(parse(read_test_file(app_data / "installations.json")), records);

    // A second install, cancelled once the download is under way.
    driver.send(R"({"id":4,"cmd":"install_app","args":{"appId":"grande"}})"
                "\n");
    const std::optional<json::Value> under_way = driver.wait_for([](const json::Value& line) {
        return is_progress_of(line, "grande") && line["payload"]["phase"] == "downloading" &&
               !line["payload"]["bytesPerSecond"].is_null();
    });
    ASSERT_TRUE(under_way);
    EXPECT_LT((*under_way)["payload"].value("received", std::uint64_t{0}), large.size());
    const std::size_t lines_before_cancel = driver.lines().size();
    driver.send(R"({"id":5,"cmd":"cancel_install","args":{"appId":"grande"}})"
                "\n");
    EXPECT_EQ(driver.reply(5), (json::Value{{"id", 5}, {"ok", nullptr}}));
    EXPECT_EQ(driver.reply(4),
              (json::Value{{"id", 4}, {"error", rejection("Descarga cancelada.")}}));
    std::vector<json::Value> after_cancel;
    for (std::size_t i = lines_before_cancel; i < driver.lines().size(); ++i) {
        const json::Value value = parse(driver.lines()[i]);
        if (is_progress_of(value, "grande") && value["payload"]["phase"] != "downloading") {
            after_cancel.push_back(value["payload"]);
        }
    }
    EXPECT_EQ(after_cancel, (std::vector<json::Value>{{{"appId", "grande"},
                                                       {"phase", "cancelled"},
                                                       {"received", 0},
                                                       {"total", 0},
                                                       {"message", "Descarga cancelada."},
                                                       {"cancellable", false},
                                                       {"bytesPerSecond", nullptr}}}));
    EXPECT_EQ(files_in(downloads), std::vector<std::string>{});
    EXPECT_EQ(read_test_file(fake_dir / "calls"), calls);  // no installer ran

    // Uninstall through the stand-in, as the Windows Installer with the product code.
    std::filesystem::remove(fake_dir / "create");
    write_test_file(fake_dir / "remove", path_to_utf8(executable) + "\n");
    driver.send(R"({"id":6,"cmd":"uninstall_app","args":{"appId":"nota"}})"
                "\n");
    EXPECT_EQ(driver.reply(6), (json::Value{{"id", 6}, {"ok", nullptr}}));
    EXPECT_EQ(read_test_file(fake_dir / "calls"),
              calls + "/x\n" + nota_code + "\n/passive\n/norestart\n--\n");
    EXPECT_FALSE(std::filesystem::exists(executable));

    driver.send(R"({"id":7,"cmd":"get_snapshot"})"
                "\n");
    const std::optional<json::Value> without_nota = driver.reply(7);
    ASSERT_TRUE(without_nota && without_nota->contains("ok"));
    EXPECT_EQ((*without_nota)["ok"]["installations"], json::Value::array());
    EXPECT_EQ(parse(read_test_file(app_data / "installations.json")), json::Value::array());

    const Finished finished = driver.finish();
    EXPECT_EQ(finished.exit_code, 0) << finished.errors;
}

// The end of input while an installer runs: the driver waits for it and still answers the
// install, with its last events, before it ends.
TEST_F(Driver, EndOfInputWhileAnInstallerRunsStillAnswersTheInstall) {
    const TestSigner signer;
    const std::string bytes = testing::pattern_bytes(200'000, 3);
    const std::string envelope = signed_envelope(
        {msi_application("nota", "Nota", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", bytes, signer)},
        1, signer);
    HttpsServer server = catalog_server(envelope, {{"/nota/nota-1.0.0.msi", &bytes}});
    const std::filesystem::path fake_dir = folder / "fake-installer";
    std::filesystem::create_directories(fake_dir);
    const std::filesystem::path executable = published_path(data_dir, "Nota/Nota.exe");
    write_test_file(fake_dir / "create", path_to_utf8(executable) + "\n");
    write_test_file(fake_dir / "hold", "");
    DriverProcess driver = start_installing_driver(signer, server, fake_dir);

    driver.send(R"({"id":1,"cmd":"refresh_catalog"})"
                "\n");
    const std::optional<json::Value> refreshed = driver.reply(1);
    ASSERT_TRUE(refreshed && refreshed->contains("ok")) << read_test_file(folder / "stderr.txt");
    driver.send(R"({"id":2,"cmd":"install_app","args":{"appId":"nota"}})"
                "\n");
    ASSERT_TRUE(driver.wait_for([](const json::Value& line) {
        return is_progress_of(line, "nota") && line["payload"]["phase"] == "installing";
    }));
    driver.close_input();
    // Before the fix the driver was gone by now, the installer's end lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::filesystem::remove(fake_dir / "hold");

    const Finished finished = driver.finish();
    EXPECT_EQ(finished.exit_code, 0) << finished.errors;
    const std::map<json::Value, json::Value> replies = replies_by_id(finished.lines);
    ASSERT_TRUE(replies.contains(2)) << finished.errors;
    EXPECT_EQ(replies.at(2), (json::Value{{"id", 2}, {"ok", nullptr}}));
    ASSERT_FALSE(finished.lines.empty());
    EXPECT_EQ(parse(finished.lines.back()), replies.at(2));
    EXPECT_TRUE(std::filesystem::is_regular_file(executable));
    EXPECT_EQ(finished.errors.find("runtime error"), std::string::npos) << finished.errors;
}

#ifdef _WIN32
// The whole way on Windows, through the driver and the system's own parts: the signed catalog
// refreshed from the loopback server, a real MSI (above the ranged-download threshold) fetched
// in verified ranges and installed by msiexec.exe, found by the snapshot with the version the
// uninstall registry shows, a session signed in and restored from the Credential Manager, and
// the product removed by msiexec again. The data folder's name is not ASCII, so it also checks
// that the driver's arguments arrive whole.
TEST_F(Driver, RealMsiThroughMsiexecWithASessionInTheCredentialManager) {
    // As tests/fixtures/msi/ranged_app.wxs declares them.
    const std::string product_code = "{5B0E4D6A-2C61-4F0B-A8E3-7D19C2F4B6A1}";
    const std::string msi = read_test_file(HALVOREN_RANGED_MSI);
    ASSERT_GT(msi.size(), 16u * 1024 * 1024);
    const std::optional<std::string> local_app_data = os::environment_variable("LOCALAPPDATA");
    ASSERT_TRUE(local_app_data);
    const std::filesystem::path installed =
        path_from_utf8(*local_app_data) / "Halvoren Ranged App" / "ranged-app.exe";
    // What an earlier run that failed midway may have left installed goes first.
    {
        testing::ChildProcess uninstall({"msiexec.exe", "/x", product_code, "/qn"},
                                        folder / "msiexec.txt");
        uninstall.close_input();
        uninstall.wait();
    }
    std::filesystem::remove(installed);

    const TestSigner signer;
    Application app = msi_application("ranged", "Ranged", product_code, msi, signer);
    app.releases[0].version = "2.1.0";
    app.releases[0].packages.at("windows-x86_64").executable =
        "$LOCALAPPDATA/Halvoren Ranged App/ranged-app.exe";
    const json::Value user = {{"email", "ana@example.es"}, {"name", "Ana"}};
    const json::Value companies = parse(R"([{"idcompany":7,"name":"Ostrana SL"}])");
    FakeService service;
    service.on("/v1/catalog/stable.json",
               ServerResponse::text(200, signed_envelope({app}, 9, signer)));
    service.on("/ranged/ranged-1.0.0.msi",
               [&](const ServerRequest& request) { return testing::serve_file(msi, request); });
    service.on("/v1/auth/login", json_response(200, {{"token", "tok-msi"}, {"user", user}}));
    service.on("/v1/users/me", [&](const ServerRequest& request) {
        return request.header("authorization") == "Bearer tok-msi"
                   ? json_response(200, user)
                   : json_response(401, {{"message", "Sesión no válida."}});
    });
    service.on("/v1/team/companies", json_response(200, {{"data", {{"companies", companies}}}}));

    const std::filesystem::path unicode_dir =
        folder.path() / path_from_utf8("Jos\xC3\xA9 \xE6\x95\xB0\xE6\x8D\xAE");
    const std::filesystem::path unicode_data = unicode_dir / product::identifier;
    const std::filesystem::path unicode_config = unicode_dir / "driver.json";
    std::filesystem::create_directories(unicode_dir);
    write_test_file(unicode_dir / "test-ca.pem", HttpsServer::test_ca_pem());
    write_test_file(unicode_config, *json::write_compact(json::Value{
                                        {"apiBase", "https://api.halvoren.com"},
                                        {"catalogBase", "https://updates.halvoren.com"},
                                        {"releasePublicKey", signer.public_key_text()},
                                        {"extraCaFile", path_to_utf8(unicode_dir / "test-ca.pem")},
                                        {"connectTo", service.connect_to()},
                                    }));
    const std::vector<std::string> args = {"--data-dir", path_to_utf8(unicode_dir), "--config",
                                           path_to_utf8(unicode_config)};
    // Each run's answers by id; tasks may answer in any order.
    const auto run = [&](const std::string& lines) {
        const Finished finished = run_driver(args, lines, folder / "stderr.txt");
        EXPECT_EQ(finished.exit_code, 0) << finished.errors;
        std::map<int, json::Value> replies;
        for (const std::string& line : finished.lines) {
            const json::Value reply = parse(line);
            if (reply.contains("id")) replies[reply.value("id", 0)] = reply;
        }
        return replies;
    };

    // Refresh, install and sign in, in one run of the driver; the commands run one by one.
    DriverProcess driver(args, folder / "stderr.txt");
    driver.send(R"({"id":1,"cmd":"refresh_catalog"})"
                "\n");
    const std::optional<json::Value> refreshed = driver.reply(1);
    ASSERT_TRUE(refreshed && refreshed->contains("ok")) << read_test_file(folder / "stderr.txt");
    EXPECT_EQ((*refreshed)["ok"]["catalogTrusted"], true);
    EXPECT_EQ((*refreshed)["ok"]["catalog"]["revision"], 9);

    driver.send(R"({"id":2,"cmd":"install_app","args":{"appId":"ranged"}})"
                "\n");
    const std::optional<json::Value> install = driver.reply(2, std::chrono::seconds(300));
    ASSERT_TRUE(install);
    ASSERT_EQ(*install, (json::Value{{"id", 2}, {"ok", nullptr}}))
        << read_test_file(folder / "stderr.txt");
    EXPECT_TRUE(std::filesystem::is_regular_file(installed));
    EXPECT_EQ(std::filesystem::file_size(installed), 17825792u);
    EXPECT_TRUE(std::filesystem::is_empty(unicode_data / "downloads"));
    // The package came in ranges, the first from its start.
    std::vector<std::string> ranges;
    for (const ServerRequest& request : service.requests()) {
        if (request.target == "/ranged/ranged-1.0.0.msi") ranges.push_back(request.header("range"));
    }
    EXPECT_GE(ranges.size(), 5u);
    EXPECT_EQ(std::ranges::count(ranges, "bytes=0-4194303"), 1) << ranges.size() << " requests";

    driver.send(R"({"id":3,"cmd":"get_snapshot"})"
                "\n");
    const std::optional<json::Value> snapshot = driver.reply(3);
    ASSERT_TRUE(snapshot && snapshot->contains("ok"));
    const json::Value& records = (*snapshot)["ok"]["installations"];
    ASSERT_EQ(records.size(), 1u) << records;
    EXPECT_EQ(records[0]["version"], "2.1.0");
    EXPECT_EQ(records[0]["kind"], "msi");
    EXPECT_EQ(records[0]["productCode"], product_code);
    // The root's separator, then the published part as it is.
    EXPECT_EQ(records[0]["executable"], *local_app_data + "\\Halvoren Ranged App/ranged-app.exe");
    EXPECT_EQ(parse(read_test_file(unicode_data / "installations.json")), records);

    driver.send(
        R"({"id":4,"cmd":"login","args":{"email":"ana@example.es","password":"pw","remember":true}})"
        "\n");
    EXPECT_EQ(driver.reply(4), (json::Value{{"id", 4}, {"ok", {{"user", user}}}}));
    const Finished first = driver.finish();
    EXPECT_EQ(first.exit_code, 0) << first.errors;

    // Restarted: the session comes back from the Credential Manager; then the uninstall.
    auto replies = run(R"({"id":5,"cmd":"restore_session"})"
                       "\n"
                       R"({"id":6,"cmd":"uninstall_app","args":{"appId":"ranged"}})"
                       "\n");
    EXPECT_EQ(
        replies[5],
        (json::Value{{"id", 5},
                     {"ok", {{"companies", companies}, {"user", user}, {"warning", nullptr}}}}));
    EXPECT_EQ(replies[6], (json::Value{{"id", 6}, {"ok", nullptr}}));
    EXPECT_FALSE(std::filesystem::exists(installed));
    EXPECT_EQ(parse(read_test_file(unicode_data / "installations.json")), json::Value::array());

    // Signed out again, so no session of this test stays in the prefix's store.
    replies = run(R"({"id":7,"cmd":"logout"})"
                  "\n");
    EXPECT_EQ(replies[7], (json::Value{{"id", 7}, {"ok", nullptr}}));
}
#endif

}  // namespace
}  // namespace halvoren
