// The headless driver end to end, as a separate process fed through pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/records.hpp"
#include "fake_service.hpp"
#include "https_server.hpp"
#include "json_helpers.hpp"
#include "lib/dispatcher.hpp"
#include "product_config.hpp"
#include "state/local_files.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "test_folder.hpp"
#include "test_signer.hpp"

namespace halvoren {
namespace {

using testing::parse;

using testing::FakeService;
using testing::HttpsServer;
using testing::json_response;
using testing::read_test_file;
using testing::ServerRequest;
using testing::ServerResponse;
using testing::TestFolder;
using testing::TestSigner;
using testing::write_test_file;

struct Finished {
    int exit_code = -1;
    std::vector<std::string> lines;  // stdout
    std::string errors;              // stderr
};

// Runs the driver with `args`, feeds it `input`, closes its stdin and waits for it to end.
// stderr goes to `error_file`, so only stdout needs reading while the driver runs. A `wrapper`
// (a program found on the PATH, and its arguments) starts the driver when given.
Finished run_driver(const std::vector<std::string>& args, const std::string& input,
                    const std::filesystem::path& error_file,
                    const std::vector<std::string>& wrapper = {}) {
    // A driver that ends early must fail the test, not kill it on the next write.
    ::signal(SIGPIPE, SIG_IGN);
    Finished finished;
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return finished;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_text = wrapper;
    argv_text.push_back(HALVOREN_DRIVER);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (spawned != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        ADD_FAILURE() << "the driver could not be started";
        return finished;
    }

    // The input is far below a pipe's capacity, so writing it all first cannot block for long.
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = ::write(to_child[1], input.data() + written, input.size() - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(to_child[1]);

    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(from_child[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(from_child[0]);

    int status = 0;
    ::waitpid(child, &status, 0);
    finished.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        finished.lines.push_back(line);
    }
    finished.errors = read_test_file(error_file);
    return finished;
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
std::vector<std::string> with_private_keyring(const std::filesystem::path& home) {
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
            run_driver({"--data-dir", data_dir.string(), "--config", config_file.string()},
                       lines, folder / "stderr.txt", with_private_keyring(home));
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
    auto replies = run(R"({"id":1,"cmd":"login","args":{)" + credentials + "}}\n" +
                       R"({"id":2,"cmd":"email_factor","args":{"action":"verify","body":{"id":"ch-1","token":"ct-1","code":"123456"}}})"
                       "\n");
    EXPECT_EQ(replies[1], (json::Value{{"id", 1}, {"ok", challenge}}));
    EXPECT_EQ(replies[2], (json::Value{{"id", 2}, {"ok", verified}}));

    // Signing in again with the proof, remembered.
    replies = run(R"({"id":3,"cmd":"login","args":{)" + credentials +
                  R"(,"secondFactorProof":"proof-1"}})" + "\n");
    EXPECT_EQ(replies[3], (json::Value{{"id", 3}, {"ok", {{"user", user}}}}));

    // Restarted: the session comes back from the system's store.
    replies = run(R"({"id":4,"cmd":"restore_session"})" "\n");
    EXPECT_EQ(replies[4],
              (json::Value{{"id", 4},
                           {"ok", {{"companies", companies}, {"user", user}, {"warning", nullptr}}}}));

    // Signed out, and restarted: nothing is left to restore, and nothing more is sent.
    replies = run(R"({"id":5,"cmd":"logout"})" "\n");
    EXPECT_EQ(replies[5], (json::Value{{"id", 5}, {"ok", nullptr}}));
    const std::size_t sent = service.requests().size();
    replies = run(R"({"id":6,"cmd":"restore_session"})" "\n");
    EXPECT_EQ(replies[6], (json::Value{{"id", 6},
                                       {"ok", {{"companies", json::Value::array()}, {"user", nullptr}}}}));
    EXPECT_EQ(service.requests().size(), sent);
}

}  // namespace
}  // namespace halvoren
