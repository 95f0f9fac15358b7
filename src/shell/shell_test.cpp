// The test build of the launcher in a real window: each case starts its own Xvfb and private
// session bus, starts the launcher there with a data folder and runtime folder of its own, and
// drives it through the single-instance socket's test verbs ("eval", "state", "invoke",
// "close-window", "tray-menu", "tray-click", "screenshot").
//
// What WebKitGTK needs as root in a container under Xvfb: nothing beyond DISPLAY (the launcher
// turns the web process sandbox on, and bubblewrap runs it as root too). What these tests add,
// for hygiene only: a private dbus-daemon (the tray icon needs a session bus, and without one
// GLib would autolaunch a bus and accessibility services that outlive the test), NO_AT_BRIDGE=1,
// HOME and the XDG folders in the test folder so WebKit's caches stay there, and LeakSanitizer
// suppressions for leaks inside fontconfig and JavaScriptCore that the debug build would
// otherwise report at exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "https_server.hpp"
#include "instance_socket.hpp"
#include "pipe_line.hpp"
#include "product_config.hpp"
#include "shell/gtk_shell_parts.hpp"
#include "signed_catalog.hpp"
#include "support/json.hpp"
#include "test_folder.hpp"
#include "test_signer.hpp"

extern char** environ;

namespace halvoren::shell {
namespace {

using namespace std::chrono_literals;
using json::Value;
using Clock = std::chrono::steady_clock;

// The policy of every page, as the application context gives it.
constexpr std::string_view CONNECT_POLICY = "connect-src 'none'";

class Process {
public:
    Process() = default;
    // `log`, when given, takes the program's standard output and error.
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& log = {}) {
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        std::map<std::string, std::string> merged;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            const auto equals = text.find('=');
            if (equals != std::string::npos) {
                merged[text.substr(0, equals)] = text.substr(equals + 1);
            }
        }
        for (const auto& [name, value] : env) {
            merged[name] = value;
        }
        std::vector<std::string> texts;
        for (const auto& [name, value] : merged) {
            texts.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (std::string& text : texts) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!log.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0600);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        }
        if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Process& operator=(Process&& other) noexcept {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        return *this;
    }
    ~Process() { stop(); }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The exit code, or none when it is still running after `limit` (or ended by a signal: -1).
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (Clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    bool running() {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }

    void stop() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        if (!wait_exit(5s)) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Starts `argv` with the write end of a pipe named by `fd_option` and reads its first line.
std::optional<std::string> start_and_read_line(Process& process, std::vector<std::string> argv,
                                               const std::string& fd_option, const std::string& log,
                                               const std::map<std::string, std::string>& env = {}) {
    int ends[2];
    if (::pipe(ends) != 0) {
        return std::nullopt;
    }
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    argv.push_back(fd_option + std::to_string(ends[1]));
    process = Process(argv, env, log);
    ::close(ends[1]);
    const std::string line = testing::read_first_line(ends[0], 60s);
    ::close(ends[0]);
    if (line.empty()) {
        return std::nullopt;
    }
    return line;
}

// One test's display, bus and folders.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto display = start_and_read_line(
            xvfb_, {"Xvfb", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-displayfd"}, "",
            (folder_ / "xvfb.log").string());
        ASSERT_TRUE(display) << "Xvfb did not start";
        display_ = ":" + *display;
        const auto bus =
            start_and_read_line(bus_, {"dbus-daemon", "--session", "--nofork", "--nopidfile"},
                                "--print-address=", (folder_ / "bus.log").string());
        ASSERT_TRUE(bus) << "dbus-daemon did not start";
        bus_address_ = *bus;

        std::filesystem::create_directories(folder_ / "run");
        std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(folder_ / "data");
        std::filesystem::create_directories(folder_ / "home");
        // The service's hosts lead to a closed loopback port, so the page's start-up checks never
        // leave the machine.
        std::ofstream(folder_ / "config.json")
            << R"({"dataDir":")" << (folder_ / "data").string()
            << R"(","recordOpener":true,"connectTo":["api.halvoren.com:443:127.0.0.1:9",)"
            << R"("updates.halvoren.com:443:127.0.0.1:9","downloads.halvoren.com:443:127.0.0.1:9",)"
            << R"("halvoren.com:443:127.0.0.1:9"]})";
        std::ofstream(folder_ / "lsan.supp") << "leak:libfontconfig.so\n"
                                             << "leak:libjavascriptcoregtk-4.1.so\n"
                                             << "leak:libgobject-2.0.so\n"
                                             << "leak:libglib-2.0.so\n"
                                             << "leak:libgtk-3.so\n"
                                             << "leak:libwebkit2gtk-4.1.so\n";
    }

    std::map<std::string, std::string> launcher_env() const {
        return {{"DISPLAY", display_},
                {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
                {"NO_AT_BRIDGE", "1"},
                {"XDG_RUNTIME_DIR", (folder_ / "run").string()},
                {"HOME", (folder_ / "home").string()},
                {"XDG_DATA_HOME", (folder_ / "home" / "data").string()},
                {"XDG_CACHE_HOME", (folder_ / "home" / "cache").string()},
                {"XDG_CONFIG_HOME", (folder_ / "home" / "config").string()},
                {"HALVOREN_TEST_CONFIG", (folder_ / "config.json").string()},
                {"LSAN_OPTIONS", "suppressions=" + (folder_ / "lsan.supp").string()}};
    }

    Process start_launcher(const std::map<std::string, std::string>& changes = {},
                           const std::string& log = {}) const {
        std::map<std::string, std::string> env = launcher_env();
        for (const auto& [name, value] : changes) {
            env[name] = value;
        }
        return Process({HALVOREN_LAUNCHER}, env, log);
    }

    static std::string read_text(const std::filesystem::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string socket_path() const {
        return (instance_folder_ / std::string(product::identifier) / "instance.sock").string();
    }

    // One test request over the single-instance socket; none when nobody answers.
    std::optional<Value> verb(const Value& request) const {
        return testing::send_test_verb(socket_path(), request);
    }

    // The fake tray host of the fixtures on this test's bus, as a desktop's tray that stays:
    // "serve" (a host shows the icon), or a watcher that no host uses. Its watcher leaves the
    // bus when the process ends.
    Process start_tray_host(const std::string& mode = "serve") const {
        return Process({HALVOREN_SYSTEM_PYTHON, HALVOREN_FIXTURES_DIR "/fake_tray_host.py", mode},
                       {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}},
                       (folder_ / "tray-host.log").string());
    }

    // The value of a script (a function body; `await` allowed), or the test fails.
    Value eval(const std::string& script) const {
        const auto answer = verb(Value{{"testVerb", "eval"}, {"script", script}});
        if (!answer || !answer->contains("ok")) {
            ADD_FAILURE() << "eval failed: " << (answer ? answer->dump() : "no answer")
                          << "\nscript: " << script;
            return nullptr;
        }
        return (*answer)["ok"];
    }

    Value state() const {
        const auto answer = verb(Value{{"testVerb", "state"}});
        return answer && answer->contains("ok") ? (*answer)["ok"] : Value();
    }

    // Waits until the page has rendered the home view from the snapshot's answer.
    bool wait_page_ready(std::chrono::seconds limit = 60s,
                         std::chrono::milliseconds poll = 100ms) const {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const auto answer = verb(Value{{"testVerb", "eval"},
                                           {"script",
                                            "return document.readyState === 'complete' && "
                                            "document.querySelector('main .hero') !== null;"}});
            if (answer && answer->contains("ok") && (*answer)["ok"] == true) {
                return true;
            }
            std::this_thread::sleep_for(poll);
        }
        return false;
    }

    // Polls the window's state until `pred` holds.
    template <class Pred>
    bool wait_state(Pred pred, std::chrono::seconds limit = 60s) const {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const Value current = state();
            if (current.is_object() && pred(current)) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    testing::TestFolder folder_;
    // Where the launcher keeps its single-instance socket: the runtime folder it is given.
    std::filesystem::path instance_folder_ = folder_ / "run";
    Process xvfb_;
    Process bus_;
    std::string display_;
    std::string bus_address_;
};

TEST_F(ShellTest, PageLoadsFromTheEmbeddedTableUnderItsPolicy) {
    Process launcher = start_launcher();
    ASSERT_TRUE(wait_page_ready());

    const Value window = state();
    EXPECT_EQ(window["uri"], "halvoren://app/index.html");
    EXPECT_EQ(window["visible"], true);
    EXPECT_EQ(window["width"], 1320);
    EXPECT_EQ(window["height"], 870);
    // The dark background shows before the page paints; the product's icon is the window's.
    EXPECT_EQ(window["background"], Value::parse("[16,19,27,255]"));
    EXPECT_EQ(window["icon"], true);
    EXPECT_EQ(eval("return document.title;"), "Halvoren Launcher");
    EXPECT_EQ(eval("return document.documentElement.lang;"), "es");
    // The bridge is the only host object; its shape is fixed and frozen.
    EXPECT_EQ(eval("const h = window.__HALVOREN_HOST__; return [Object.keys(h).sort(), "
                   "Object.keys(h.updater).sort(), Object.isFrozen(h)];"),
              Value::parse(R"([["invoke","listen","setTheme","unlisten","updater"],)"
                           R"(["check","close","downloadAndInstall"],true])"));

    // A connection to an outside address never leaves: the policy header blocks it first.
    const Value blocked = eval(R"(
        const violation = new Promise((resolve) => document.addEventListener(
            'securitypolicyviolation', (e) => resolve(e), { once: true }));
        let outcome;
        try { await fetch('https://192.0.2.1/'); outcome = 'fetched'; }
        catch (e) { outcome = 'refused'; }
        const e = await violation;
        return [outcome, e.effectiveDirective, e.blockedURI, e.originalPolicy];)");
    ASSERT_TRUE(blocked.is_array()) << blocked.dump();
    EXPECT_EQ(blocked[0], "refused");
    EXPECT_EQ(blocked[1], "connect-src");
    EXPECT_NE(blocked[2].get<std::string>().find("192.0.2.1"), std::string::npos);
    EXPECT_NE(blocked[3].get<std::string>().find(CONNECT_POLICY), std::string::npos)
        << blocked[3].dump();
    // The web view keeps nothing on disk: no web caches, no stored site data. (The graphics
    // driver's shader cache is the system's.)
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_ / "home")) {
        const std::string path = entry.path().lexically_relative(folder_ / "home").string();
        if (path != "cache" && !path.starts_with("cache/mesa_shader_cache")) {
            written.push_back(path);
        }
    }
    EXPECT_EQ(written, std::vector<std::string>{}) << "written under HOME";
    // Images of the page's own origin still load.
    EXPECT_EQ(eval("return (await new Promise((resolve) => { const i = new Image(); "
                   "i.onload = () => resolve('image'); i.onerror = () => resolve('no image'); "
                   "i.src = '/brand/icon.svg'; }));"),
              "image");
}

TEST_F(ShellTest, HomeViewRendersTheRealSnapshotInBothThemes) {
    Process launcher = start_launcher();
    ASSERT_TRUE(wait_page_ready());
    EXPECT_EQ(eval("return window.__HALVOREN_TEST_PROBLEMS__;"), Value::array());
    std::filesystem::create_directories(HALVOREN_ARTIFACTS_DIR);
    const std::string artifacts = HALVOREN_ARTIFACTS_DIR;

    // The built-in catalog's eleven applications, on the product's platform, with no install.
    EXPECT_EQ(
        eval("return [document.querySelector('h1').textContent, "
             "[...document.querySelectorAll('.stat-card strong')].map((n) => n.textContent), "
             "document.querySelector('.platform-label').textContent, "
             "document.querySelector('.sidebar-version').textContent];"),
        Value::parse(R"(["Tu espacio Halvoren",["11","0","0"],"Windows","Conectadov0.1.11"])"));
    // The variable font loads from the page's own assets under the policy.
    EXPECT_EQ(eval("await document.fonts.ready; return [document.fonts.check('14px \"Inter "
                   "Variable\"'), [...document.fonts].some((f) => f.family.replaceAll('\"', '') "
                   "=== 'Inter Variable' && f.status === 'loaded')];"),
              Value::parse("[true,true]"));
    // A new user follows the system: light here, and the window is told to follow it too.
    EXPECT_EQ(eval("return document.documentElement.dataset.theme;"), "light");
    EXPECT_EQ(state()["darkTheme"], false);
    ASSERT_TRUE(
        verb(Value{{"testVerb", "screenshot"}, {"path", artifacts + "/shell-home-light.png"}}));

    // The dark theme, saved and read back at the next load, reaches the page and the window.
    const Value saved = eval(
        "return await window.__HALVOREN_HOST__.invoke('save_settings', { theme: 'dark', "
        "channel: 'stable', checkOnStartup: false, closeToTray: true, companyId: null });");
    ASSERT_EQ(saved["theme"], "dark") << saved.dump();
    eval("window.reloading = true; window.location.reload(); return null;");
    const auto reloaded = Clock::now() + 60s;
    // The theme is set just after the first render, so wait for it rather than for the view.
    while (eval("return window.reloading === undefined && document.querySelector('main .hero') "
                "!== null && document.documentElement.dataset.theme === 'dark';") != true &&
           Clock::now() < reloaded) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(eval("return document.documentElement.dataset.theme;"), "dark");
    EXPECT_TRUE(wait_state([](const Value& s) { return s["darkTheme"] == true; }));
    ASSERT_TRUE(
        verb(Value{{"testVerb", "screenshot"}, {"path", artifacts + "/shell-home-dark.png"}}));

    // No script error, console error, failed load or policy refusal on either load. (A probe
    // shows that such a problem would be seen.)
    EXPECT_EQ(eval("return window.__HALVOREN_TEST_PROBLEMS__;"), Value::array());
    EXPECT_EQ(
        eval("console.error('probe'); const s = document.createElement('script'); "
             "s.src = 'data:text/javascript,0'; document.head.append(s); "
             "const end = performance.now() + 60000; "
             "while (window.__HALVOREN_TEST_PROBLEMS__.length < 3 && performance.now() < end) "
             "await new Promise((resolve) => setTimeout(resolve, 50)); "
             "return window.__HALVOREN_TEST_PROBLEMS__.map((p) => p.split(' ')[0]).sort();"),
        Value::parse(R"(["console:","error:","policy:"])"));
}

TEST_F(ShellTest, SignInFromThePageWithASecondFactorReachesTheService) {
    // The service on a loopback server: a login that asks for an e-mailed code, the code's check
    // with its proof, the retried login, the profile with one company, its billing overview and
    // the sign-out.
    const std::string challenge_id(32, 'a');
    const std::string challenge_token(64, 'b');
    const std::string proof(64, 'c');
    testing::HttpsServer server([&](const testing::ServerRequest& request) {
        const auto json = [](int status, const Value& body) {
            return testing::ServerResponse::text(status, body.dump());
        };
        const Value body = request.body.empty() ? Value() : Value::parse(request.body);
        if (request.target == "/v1/auth/login" && body["secondFactorProof"].is_null()) {
            return json(200, {{"secondFactorRequired", true},
                              {"challenge",
                               {{"id", challenge_id},
                                {"token", challenge_token},
                                {"email", "a***@empresa.com"},
                                {"expiresAt", 1000600},
                                {"resendAt", 1000030},
                                {"serverTime", 1000000},
                                {"purpose", "login"}}}});
        }
        if (request.target == "/v1/auth/second-factor/verify") {
            return body["code"] == "123456"
                       ? json(200, {{"ok", true}, {"proof", proof}})
                       : json(200, {{"ok", false}, {"message", "El código no es correcto."}});
        }
        if (request.target == "/v1/auth/login") {
            return json(200, {{"token", "session-token"},
                              {"user", {{"name", "Ana López"}, {"email", "ana@empresa.com"}}}});
        }
        if (request.target == "/v1/users/me") {
            return json(200, {{"name", "Ana López"}, {"email", "ana@empresa.com"}});
        }
        if (request.target == "/v1/team/companies") {
            return json(
                200, {{"data", {{"companies", {{{"idcompany", 7}, {"name", "Talleres Ana"}}}}}}});
        }
        if (request.target == "/v1/enterprise-billing/overview") {
            return json(
                200,
                {{"data",
                  {{"state", "active"},
                   {"effective_plan", "pro"},
                   {"plans", {{{"version_id", "pro"}, {"name", "Pro"}}}},
                   {"credits",
                    {{"wallet", {{"balance_raw", 250.5}}}, {"wallet_state", "observed_raw"}}}}}});
        }
        return json(200, Value::object());
    });
    std::ofstream(folder_ / "ca.pem") << testing::HttpsServer::test_ca_pem();
    std::ofstream(folder_ / "config.json", std::ios::trunc) << Value{
        {"dataDir", (folder_ / "data").string()},
        {"extraCaFile", (folder_ / "ca.pem").string()},
        {"connectTo", server.connect_to()},
        {"recordOpener", true}}.dump();
    Process launcher = start_launcher();
    ASSERT_TRUE(wait_page_ready());

    // Typing goes through the value setter, so the page's own change handlers see it.
    const std::string type = R"(
        const type = (el, value) => {
            Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
            el.dispatchEvent(new Event('input', { bubbles: true }));
        };
        const until = async (check) => {
            const end = performance.now() + 60000;
            while (!check() && performance.now() < end) await new Promise((r) => setTimeout(r, 50));
            return check();
        };)";
    const Value dialog = eval(type + R"(
        [...document.querySelectorAll('.nav-item')].find((b) => b.textContent.includes('Mi cuenta')).click();
        await until(() => document.querySelector('.login-panel'));
        type(document.querySelector('input[type=email]'), 'ana@empresa.com');
        type(document.querySelector('input[type=password]'), 'secreto');
        document.querySelector('.login-options input[type=checkbox]').click();
        document.querySelector('.login-panel button[type=submit]').click();
        const opened = Boolean(await until(() => document.querySelector('dialog[open] input')));
        return [opened, document.querySelector('dialog[open]').textContent.includes('a***@empresa.com')];)");
    ASSERT_EQ(dialog, Value::parse("[true,true]")) << dialog.dump();
    const Value wrong = eval(type + R"(
        type(document.querySelector('dialog[open] input'), '000000');
        document.querySelector('dialog[open] button[type=submit]').click();
        await until(() => document.querySelector('dialog[open] [role=alert]'));
        return document.querySelector('dialog[open] [role=alert]').textContent;)");
    EXPECT_EQ(wrong, "El código no es correcto.");
    const Value signed_in = eval(type + R"(
        type(document.querySelector('dialog[open] input'), '123456');
        document.querySelector('dialog[open] button[type=submit]').click();
        await until(() => document.querySelector('.credit-card h3')?.textContent.includes('250,5'));
        return [document.querySelector('.profile-banner h2').textContent,
                document.querySelector('.account-card h3').textContent,
                document.querySelector('.credit-card h3').textContent,
                document.querySelector('.user-button').textContent,
                document.querySelector('dialog[open]') === null];)");
    EXPECT_EQ(signed_in, Value::parse(R"(["Ana López","Pro","250,5 créditos","ALAna",true])"))
        << signed_in.dump();
    std::filesystem::create_directories(HALVOREN_ARTIFACTS_DIR);
    verb(Value{{"testVerb", "screenshot"},
               {"path", std::string(HALVOREN_ARTIFACTS_DIR) + "/shell-account.png"}});
    const Value signed_out = eval(type + R"(
        [...document.querySelectorAll('.profile-banner button')].find((b) => b.textContent.includes('Cerrar sesión')).click();
        await until(() => document.querySelector('.login-panel'));
        return document.querySelector('.user-button').textContent;)");
    EXPECT_EQ(signed_out, "Iniciar sesión");

    // What reached the service: the page's arguments as the native side turned them into
    // requests, in order.
    std::vector<std::string> targets;
    std::vector<Value> logins;
    for (const auto& request : server.requests()) {
        if (request.target.starts_with("/v1/catalog/") ||
            request.target.starts_with("/v1/desktop/launcher/")) {
            continue;  // the start-up checks of the catalog and of the launcher's own update
        }
        targets.push_back(request.target);
        if (request.target == "/v1/auth/login") {
            logins.push_back(Value::parse(request.body));
        }
        if (request.target == "/v1/auth/second-factor/verify") {
            const Value body = Value::parse(request.body);
            EXPECT_EQ(body["id"], challenge_id);
            EXPECT_EQ(body["token"], challenge_token);
        }
        if (request.target == "/v1/enterprise-billing/overview") {
            EXPECT_EQ(Value::parse(request.body), Value::parse(R"({"company_id":7})"));
            EXPECT_EQ(request.header("authorization"), "Bearer session-token");
        }
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"/v1/auth/login", "/v1/auth/second-factor/verify",
                                                 "/v1/auth/second-factor/verify", "/v1/auth/login",
                                                 "/v1/users/me", "/v1/team/companies",
                                                 "/v1/enterprise-billing/overview",
                                                 "/v1/team/logout", "/v1/auth/logout"}));
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0]["email"], "ana@empresa.com");
    EXPECT_EQ(logins[0]["password"], "secreto");
    EXPECT_EQ(logins[0]["secondFactorProof"], nullptr);
    EXPECT_EQ(logins[1]["secondFactorProof"], proof);
    EXPECT_EQ(eval("return window.__HALVOREN_TEST_PROBLEMS__;"), Value::array());
}

TEST_F(ShellTest, WithoutTheIconFileTheWindowStartsWithoutIcon) {
    // A copy of the launcher with no icons folder beside it.
    std::filesystem::create_directories(folder_ / "bin");
    const auto copy = folder_ / "bin" / "halvoren-launcher";
    std::filesystem::copy_file(HALVOREN_LAUNCHER, copy);
    Process launcher({copy.string()}, launcher_env());
    ASSERT_TRUE(wait_page_ready());
    EXPECT_EQ(state()["icon"], false);
}

TEST_F(ShellTest, NavigationAwayAndNewWindowsAreRefused) {
    Process launcher = start_launcher();
    ASSERT_TRUE(wait_page_ready());

    EXPECT_EQ(eval("return window.open('https://192.0.2.1/') === null;"), true);
    EXPECT_EQ(eval("const a = document.createElement('a'); a.href = 'https://192.0.2.1/x'; "
                   "a.target = '_blank'; document.body.append(a); a.click(); return true;"),
              true);
    eval("window.location.href = 'https://192.0.2.1/'; return null;");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(state()["uri"], "halvoren://app/index.html");
    EXPECT_EQ(eval("return typeof window.__HALVOREN_HOST__;"), "object");
}

// A page value of 5,000 nested arrays.
const std::string DEEP_ARRAY = "JSON.parse('['.repeat(5000) + ']'.repeat(5000))";

// Only the bridge of the page as loaded speaks for it: a message posted to the handler by any
// other script, with the right origin and a guessed secret or none, is refused, and the
// bridge's own calls still work after a reload.
TEST_F(ShellTest, OnlyTheBridgeOfTheLoadedPageReachesTheCommands) {
    Process launcher = start_launcher();
    ASSERT_TRUE(wait_page_ready());
    const auto posted = [this](const std::string& message) {
        return eval(
            "try { return { ok: await window.webkit.messageHandlers.halvoren.postMessage("
            "JSON.stringify(" +
            message + ")) }; } catch (e) { return { error: String(e) }; }");
    };
    const Value refused = Value{
        {"ok", R"({"ok":false,"value":"El mensaje no viene de la página de la aplicación."})"}};
    for (const std::string& forged :
         {std::string("{op: 'invoke', cmd: 'get_snapshot', args: {}, origin: 'halvoren://app'}"),
          std::string("{op: 'invoke', cmd: 'get_snapshot', args: {}, origin: 'halvoren://app', "
                      "secret: 'a'.repeat(64)}"),
          std::string("{op: 'setTheme', theme: 'dark', origin: 'halvoren://app', secret: ''}")}) {
        EXPECT_EQ(posted(forged), refused) << forged;
    }
    // A setter, a toJSON or a JSON.stringify that the page puts in place never sees the secret.
    EXPECT_EQ(eval(R"(
        const seen = [];
        const keep = (v) => { try { seen.push(String(v)); } catch (e) {} };
        const stringify = JSON.stringify;
        Object.defineProperty(Object.prototype, 'secret', {
            set(v) { keep('set: ' + v); }, get() { return undefined; }, configurable: true });
        Object.prototype.toJSON = function () {
            if (this.secret !== undefined) keep('own: ' + this.secret);
            return this;
        };
        JSON.stringify = (...args) => { const text = stringify(...args); keep(text); return text; };
        try { await window.__HALVOREN_HOST__.invoke('get_snapshot', {}); } finally {
            JSON.stringify = stringify;
            delete Object.prototype.toJSON;
            delete Object.prototype.secret;
        }
        return seen.filter((text) => /^(set|own): |"secret"/.test(text));)"),
              Value::array());

    eval("window.reloadMark = true; window.location.reload(); return null;");
    const auto deadline = Clock::now() + 60s;
    while (verb(Value{{"testVerb", "eval"}, {"script", "return window.reloadMark === undefined;"}})
                   .value_or(Value())
                   .value("ok", false) != true &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(wait_page_ready());
    EXPECT_EQ(eval("return (await window.__HALVOREN_HOST__.invoke('get_snapshot', {})).version;"),
              "0.1.11");
}

// An image of the page's own origin opened on its own is held to the page's policy too: a
// script added to it does not run.
TEST_F(ShellTest, AnImageOpenedOnItsOwnIsUnderThePolicy) {
    Process launcher = start_launcher();
    ASSERT_TRUE(wait_page_ready());
    eval("window.location.href = '/brand/icon.svg'; return null;");
    const auto deadline = Clock::now() + 60s;
    while (state()["uri"] != "halvoren://app/brand/icon.svg" && Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(state()["uri"], "halvoren://app/brand/icon.svg");
    EXPECT_EQ(eval(R"(
        const end = performance.now() + 60000;
        while (document.readyState !== 'complete' && performance.now() < end) {
            await new Promise((resolve) => setTimeout(resolve, 50));
        }
        const script = document.createElementNS('http://www.w3.org/2000/svg', 'script');
        script.textContent = 'document.documentElement.setAttribute("data-ran", "yes");';
        document.documentElement.appendChild(script);
        await new Promise((resolve) => setTimeout(resolve, 200));
        return [document.contentType, document.documentElement.getAttribute('data-ran')];)"),
              Value::parse(R"(["image/svg+xml",null])"));
}

// The context menu keeps the editing entries only.
TEST(ContextMenu, KeepsOnlyEditingEntries) {
    const struct {
        WebKitContextMenuAction action;
        bool kept;
    } cases[] = {
        {WEBKIT_CONTEXT_MENU_ACTION_CUT, true},
        {WEBKIT_CONTEXT_MENU_ACTION_COPY, true},
        {WEBKIT_CONTEXT_MENU_ACTION_PASTE, true},
        {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, true},
        {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, true},
        {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, false},
        {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, false},
        {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, false},
        {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, false},
        {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, false},
        {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK, false},
        {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, false},
        {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, false},
        {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, false},
        {WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_editing_action(c.action), c.kept) << c.action;
    }
}

// The page keeps running script well past the first seconds: commands, timers and the
// garbage collector of the script engine all go on without the test build stopping. The
// launcher's own script engine (the one that holds the page's messages and results) is torn
// down some ten seconds after its last use, so the page then goes on alone for twenty.
TEST_F(ShellTest, PageRunsScriptPastFifteenSeconds) {
    Process launcher = start_launcher();
    ASSERT_TRUE(wait_page_ready());
    const auto busy = Clock::now() + 5s;
    int calls = 0;
    while (Clock::now() < busy) {
        EXPECT_EQ(eval("const junk = Array.from({ length: 20000 }, (_, i) => ({ i }));"
                       "return (await window.__HALVOREN_HOST__.invoke('get_snapshot', {}))"
                       ".version;"),
                  "0.1.11");
        ++calls;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_GT(calls, 0);
    eval(
        "window.ticks = 0; setInterval(() => { Array.from({ length: 20000 }, (_, i) => ({ i })); "
        "window.ticks += 1; }, 100); return null;");
    const auto alone = Clock::now() + 20s;
    while (Clock::now() < alone && launcher.running()) {
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(launcher.running());
    // The timer ran, and still runs: how often it ran depends on how busy the machine is.
    EXPECT_EQ(eval("const seen = window.ticks; const end = performance.now() + 60000; "
                   "while (window.ticks === seen && performance.now() < end) "
                   "await new Promise((resolve) => setTimeout(resolve, 50)); "
                   "return seen > 0 && window.ticks > seen;"),
              true);
    EXPECT_EQ(eval("return (await window.__HALVOREN_HOST__.invoke('get_snapshot', {})).version;"),
              "0.1.11");
    EXPECT_EQ(eval("return window.__HALVOREN_TEST_PROBLEMS__;"), Value::array());
}

TEST_F(ShellTest, CommandsAnswerOnceWithValuesOrRejections) {
    Process launcher = start_launcher();
    ASSERT_TRUE(wait_page_ready());

    const auto outcome = [this](const std::string& call) {
        return eval("try { return { ok: await " + call +
                    " }; } catch (e) { return { error: e }; }");
    };
    const Value snapshot = outcome("window.__HALVOREN_HOST__.invoke('get_snapshot', {})");
    ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump();
    EXPECT_EQ(snapshot["ok"]["version"], "0.1.11");
    EXPECT_EQ(snapshot["ok"]["settings"]["closeToTray"], true);

    // The shell's own failures are plain strings; a command's failure is its error object.
    struct Case {
        std::string call;
        Value rejection;
    };
    const std::vector<Case> cases = {
        {"window.__HALVOREN_HOST__.invoke('Get_snapshot', {})",
         "No se encontró la orden «Get_snapshot»."},
        {"window.__HALVOREN_HOST__.invoke('get_snapshot ', {})",
         "No se encontró la orden «get_snapshot »."},
        {"window.__HALVOREN_HOST__.invoke('open_app', 'ostrana')",
         "Falta el argumento «args» de «open_app» o no es del tipo esperado."},
        {"window.__HALVOREN_HOST__.invoke('open_app', { appId: 'ostrana' })",
         Value{{"captcha", nullptr},
               {"message", "La aplicación no está instalada."},
               {"status", nullptr}}},
        {"window.__HALVOREN_HOST__.setTheme('sepia')",
         "Falta el argumento «theme» de «setTheme» o no es del tipo esperado."},
        // Nested far deeper than any message: refused before the shell copies any of it.
        {"window.__HALVOREN_HOST__.invoke('get_snapshot', { deep: " + DEEP_ARRAY + " })",
         "El mensaje de la página no es válido."},
        {"window.__HALVOREN_HOST__.setTheme(" + DEEP_ARRAY + ")",
         "El mensaje de la página no es válido."},
    };
    for (const Case& c : cases) {
        const Value answer = outcome(c.call);
        EXPECT_EQ(answer, Value({{"error", c.rejection}})) << c.call;
    }
    const Value missing = outcome("window.__HALVOREN_HOST__.invoke('open_app', {})");
    ASSERT_TRUE(missing.contains("error")) << missing.dump();
    EXPECT_TRUE(missing["error"].is_string()) << missing.dump();

    // setTheme and updater.close are host operations answered by the shell.
    EXPECT_EQ(outcome("window.__HALVOREN_HOST__.setTheme('dark')"), Value({{"ok", nullptr}}));
    EXPECT_EQ(outcome("window.__HALVOREN_HOST__.setTheme(null)"), Value({{"ok", nullptr}}));
    EXPECT_EQ(outcome("window.__HALVOREN_HOST__.updater.close(7)"), Value({{"ok", nullptr}}));
    EXPECT_EQ(outcome("window.__HALVOREN_HOST__.updater.downloadAndInstall(7, () => {})"),
              Value({{"error", "La actualización indicada ya no existe."}}));
}

TEST_F(ShellTest, AnEventReachesThePageListener) {
    Process launcher = start_launcher();
    ASSERT_TRUE(wait_page_ready());

    // open_link reports through the event "opened-url" in this test configuration.
    const Value seen = eval(R"(
        const h = window.__HALVOREN_HOST__;
        const heard = new Promise((resolve) => h.listen('opened-url', (e) => resolve(e)));
        const reply = await h.invoke('open_link', { url: 'https://halvoren.com/ayuda' });
        const e = await heard;
        return [reply, e.event, e.payload];)");
    EXPECT_EQ(seen, Value::parse(R"([null,"opened-url","https://halvoren.com/ayuda"])"));

    // After unlisten the handler hears nothing more.
    const Value after = eval(R"(
        const h = window.__HALVOREN_HOST__;
        let count = 0;
        const id = await h.listen('opened-url', () => { count += 1; });
        h.unlisten('opened-url', id);
        await h.invoke('open_link', { url: 'https://halvoren.com/ayuda' });
        await new Promise((resolve) => setTimeout(resolve, 500));
        return count;)");
    EXPECT_EQ(after, 0);
}

// With a tray host on the bus, closing hides the window; a second start brings it back with
// the startup id it was launched with, whose time becomes the window's user time (which the
// window manager weighs before it gives the focus), and the tray menu with its event's time.
TEST_F(ShellTest, CloseToTrayHidesAndASecondStartBringsTheWindowBack) {
    Process host = start_tray_host();
    Process launcher = start_launcher();
    ASSERT_TRUE(wait_page_ready());
    ASSERT_TRUE(wait_state([](const Value& s) { return s["trayShown"] == true; }, 60s));

    ASSERT_TRUE(verb(Value{{"testVerb", "close-window"}}));
    EXPECT_TRUE(wait_state([](const Value& s) { return s["visible"] == false; }));
    EXPECT_TRUE(launcher.running());

    const std::string startup_id = "escritorio-prueba_TIME4242";
    Process second = start_launcher({{"DESKTOP_STARTUP_ID", startup_id}});
    EXPECT_EQ(second.wait_exit(30s), 0);
    EXPECT_TRUE(wait_state([](const Value& s) { return s["visible"] == true; }));
    EXPECT_EQ(state()["userTime"], 4242);

    ASSERT_TRUE(verb(Value{{"testVerb", "close-window"}}));
    ASSERT_TRUE(wait_state([](const Value& s) { return s["visible"] == false; }));
    verb(Value{{"testVerb", "tray-menu"}, {"item", "open"}, {"time", 5151}});
    EXPECT_TRUE(wait_state([](const Value& s) { return s["visible"] == true; }));
    EXPECT_EQ(state()["userTime"], 5151);

    // A left click on the tray icon shows it as well; the middle button does nothing.
    ASSERT_TRUE(verb(Value{{"testVerb", "close-window"}}));
    ASSERT_TRUE(wait_state([](const Value& s) { return s["visible"] == false; }));
    verb(Value{{"testVerb", "tray-click"}, {"button", "middle"}});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(state()["visible"], false);
    verb(Value{{"testVerb", "tray-click"}, {"button", "left"}});
    EXPECT_TRUE(wait_state([](const Value& s) { return s["visible"] == true; }));
    EXPECT_TRUE(launcher.running());
}

// Stock desktops may have no tray host: closing to the tray then minimises the window, which
// stays in the task bar. A host that goes away while the window is hidden gives the window back,
// minimised.
TEST_F(ShellTest, WithoutATrayHostClosingToTheTrayKeepsTheWindowWithinReach) {
    Process launcher = start_launcher();
    ASSERT_TRUE(wait_page_ready());
    ASSERT_TRUE(verb(Value{{"testVerb", "close-window"}}));
    EXPECT_EQ(state()["visible"], true);  // the close was decided before the verb answered
    EXPECT_TRUE(launcher.running());

    {
        Process watcher_only = start_tray_host("serve-no-host");
        ASSERT_TRUE(verb(Value{{"testVerb", "close-window"}}));
        EXPECT_EQ(state()["visible"], true);
        EXPECT_EQ(state()["trayShown"], false);
    }

    Process host = start_tray_host();
    ASSERT_TRUE(wait_state([](const Value& s) { return s["trayShown"] == true; }, 60s));
    ASSERT_TRUE(verb(Value{{"testVerb", "close-window"}}));
    ASSERT_TRUE(wait_state([](const Value& s) { return s["visible"] == false; }));
    host.stop();
    EXPECT_TRUE(wait_state(
        [](const Value& s) { return s["trayShown"] == false && s["visible"] == true; }, 60s));
    ASSERT_TRUE(verb(Value{{"testVerb", "close-window"}}));
    EXPECT_EQ(state()["visible"], true);
    EXPECT_TRUE(launcher.running());
}

TEST_F(ShellTest, QuitFromTheTrayMenuEndsWithZero) {
    Process host = start_tray_host();
    Process launcher = start_launcher();
    ASSERT_TRUE(wait_page_ready());
    ASSERT_TRUE(wait_state([](const Value& s) { return s["trayShown"] == true; }, 60s));

    verb(Value{{"testVerb", "close-window"}});
    ASSERT_TRUE(wait_state([](const Value& s) { return s["visible"] == false; }));
    verb(Value{{"testVerb", "tray-menu"}, {"item", "quit"}});
    EXPECT_EQ(launcher.wait_exit(30s), 0);
    // The guard is released: the socket is gone and a new start is a first start again.
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

TEST_F(ShellTest, ClosingTheWindowWithCloseToTrayOffEndsWithZero) {
    Process launcher = start_launcher();
    ASSERT_TRUE(wait_page_ready());

    const Value saved = eval(
        "return await window.__HALVOREN_HOST__.invoke('save_settings', { theme: 'dark', "
        "channel: 'stable', checkOnStartup: false, closeToTray: false, companyId: null });");
    ASSERT_EQ(saved["closeToTray"], false) << saved.dump();
    verb(Value{{"testVerb", "close-window"}});
    EXPECT_EQ(launcher.wait_exit(30s), 0);
}

TEST_F(ShellTest, ScreenshotOfTheMainWindowIsSaved) {
    Process launcher = start_launcher();
    ASSERT_TRUE(wait_page_ready());

    // Kept as an artifact of the build: build/<preset>/artifacts/shell-main-window.png.
    std::filesystem::create_directories(HALVOREN_ARTIFACTS_DIR);
    const std::string path = std::string(HALVOREN_ARTIFACTS_DIR) + "/shell-main-window.png";
    const auto answer = verb(Value{{"testVerb", "screenshot"}, {"path", path}});
    ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer");
    // The visible page: the whole window but a scroll bar when the page scrolls.
    const Value visible = eval("return [document.documentElement.clientWidth, innerHeight];");
    EXPECT_EQ((*answer)["ok"], Value({{"height", 870}, {"width", visible[0]}}));
    EXPECT_EQ(visible[1], 870);
    EXPECT_GE(visible[0].get<int>(), 1300);
    std::ifstream file(path, std::ios::binary);
    std::string head(8, '\0');
    file.read(head.data(), 8);
    EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_GT(std::filesystem::file_size(path), 4000u);
}

TEST_F(ShellTest, UpdaterOperationsFromThePage) {
    // The self-update endpoint on a loopback HTTPS server: an offer for the channel "beta",
    // nothing for any other.
    const std::string document =
        R"({"version":"0.2.0","notes":"Notas","pub_date":"2026-01-01T00:00:00Z",)"
        R"("url":"https://updates.halvoren.com/launcher-0.2.0.msi","signature":"not a signature"})";
    testing::HttpsServer server([&document](const testing::ServerRequest& request) {
        if (request.target != "/v1/desktop/launcher/windows/x86_64/0.1.11.json" ||
            request.header("x-halvoren-channel") != "beta") {
            return testing::ServerResponse::text(204, "");
        }
        return testing::ServerResponse::text(200, document);
    });
    std::ofstream(folder_ / "ca.pem") << testing::HttpsServer::test_ca_pem();
    Value config{{"dataDir", (folder_ / "data").string()},
                 {"extraCaFile", (folder_ / "ca.pem").string()},
                 {"connectTo", server.connect_to()}};
    std::ofstream(folder_ / "config.json", std::ios::trunc) << config.dump();
    Process launcher = start_launcher();
    ASSERT_TRUE(wait_page_ready());

    const Value offer = eval(R"(
        return await window.__HALVOREN_HOST__.updater.check(
            { timeout: 25000, headers: { 'X-Halvoren-Channel': 'beta' } });)");
    ASSERT_TRUE(offer.is_object()) << offer.dump();
    EXPECT_TRUE(offer["rid"].is_number_unsigned());
    EXPECT_EQ(offer["version"], "0.2.0");
    EXPECT_EQ(offer["body"], "Notas");
    EXPECT_EQ(offer["currentVersion"], "0.1.11");
    EXPECT_EQ(offer["date"], "2026-01-01T00:00:00Z");
    EXPECT_EQ(offer["rawJson"], Value::parse(document));
    const Value none = eval(R"(
        return await window.__HALVOREN_HOST__.updater.check(
            { timeout: 25000, headers: { 'X-Halvoren-Channel': 'stable' } });)");
    EXPECT_EQ(none, nullptr);

    // The facility's own failure text comes back as the rejection, before any event; a closed
    // handle is gone.
    const std::string rid = std::to_string(offer["rid"].get<std::uint64_t>());
    const Value install = eval(R"(
        const events = [];
        try {
            await window.__HALVOREN_HOST__.updater.downloadAndInstall()" +
                               rid + R"(,
                (e) => events.push(e));
            return ['installed', events];
        } catch (e) { return [e, events]; })");
    EXPECT_EQ(install, Value::parse(R"(["La firma de la actualización no es válida.",[]])"));
    EXPECT_EQ(eval("await window.__HALVOREN_HOST__.updater.close(" + rid +
                   "); try { await "
                   "window.__HALVOREN_HOST__.updater.downloadAndInstall(" +
                   rid + ", () => {}); } catch (e) { return e; }"),
              "La actualización indicada ya no existe.");
}

TEST_F(ShellTest, UpdaterDownloadReportsProgressToThePageAndRunsTheInstaller) {
    // A signed package on the loopback server, a release key of the test's own and a scripted
    // installer that records its call.
    std::string package(200'000, '\0');
    for (std::size_t i = 0; i < package.size(); ++i) {
        package[i] = static_cast<char>(i * 131 % 251);
    }
    const testing::TestSigner signer;
    const std::string signature = signer.signature_text(
        package,
        {.trusted_comment = "timestamp:1767225600\tfile:Halvoren-0.2.0.msi\tversion:0.2.0"});
    const std::string document = Value{
        {"version", "0.2.0"},
        {"url", "https://updates.halvoren.com/launcher-0.2.0.msi"},
        {"signature", signature}}.dump();
    testing::HttpsServer server([&](const testing::ServerRequest& request) {
        if (request.target == "/launcher-0.2.0.msi") {
            testing::ServerResponse answer = testing::ServerResponse::text(200, package);
            answer.chunk_size = 48 * 1024;
            return answer;
        }
        return testing::ServerResponse::text(200, document);
    });
    std::ofstream(folder_ / "ca.pem") << testing::HttpsServer::test_ca_pem();
    std::filesystem::create_directories(folder_ / "installer");
    std::ofstream(folder_ / "config.json", std::ios::trunc) << Value{
        {"dataDir", (folder_ / "data").string()},
        {"extraCaFile", (folder_ / "ca.pem").string()},
        {"connectTo", server.connect_to()},
        {"releasePublicKey", signer.public_key_text()},
        {"installerProgram", std::string(HALVOREN_FIXTURES_DIR) +
                                 "/fake_installer.sh"}}.dump();
    Process launcher =
        start_launcher({{"HALVOREN_FAKE_INSTALLER_DIR", (folder_ / "installer").string()}});
    ASSERT_TRUE(wait_page_ready());

    const Value run = eval(R"(
        const updater = window.__HALVOREN_HOST__.updater;
        const offer = await updater.check({ timeout: 25000, headers: {} });
        const events = [];
        const result = await updater.downloadAndInstall(offer.rid, (e) => events.push(e));
        return [result, events];)");
    ASSERT_TRUE(run.is_array()) << run.dump();
    EXPECT_EQ(run[0], nullptr);
    const Value& events = run[1];
    ASSERT_GE(events.size(), 3u) << events.dump();
    EXPECT_EQ(events.front(),
              Value::parse(R"({"event":"Started","data":{"contentLength":200000}})"));
    EXPECT_EQ(events.back(), Value::parse(R"({"event":"Finished"})"));
    std::uint64_t received = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["event"], "Progress");
        received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, package.size());
    const std::string calls = read_text(folder_ / "installer" / "calls");
    EXPECT_TRUE(calls.starts_with("/i\n")) << calls;
    EXPECT_NE(calls.find("/passive\n"), std::string::npos) << calls;
}

// A termination while an installer runs: the shell goes away only once the installer has ended
// and its install has finished (the page is gone, so only the record can tell), and the test
// build reports no memory error and no undefined behaviour on the way out.
TEST_F(ShellTest, ATerminationWhileAnInstallerRunsWaitsForItsInstall) {
    const testing::TestSigner signer;
    const std::string bytes = testing::pattern_bytes(200'000, 3);
    const std::string envelope = testing::signed_envelope(
        {testing::msi_application("nota", "Nota", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", bytes,
                                  signer)},
        1, signer);
    const testing::HttpsServer server =
        testing::catalog_server(envelope, {{"/nota/nota-1.0.0.msi", &bytes}});
    const std::filesystem::path installer = folder_ / "installer";
    const std::filesystem::path executable =
        folder_ / "data" / "Halvoren" / "Applications" / "Nota" / "Nota.exe";
    std::filesystem::create_directories(installer);
    std::ofstream(installer / "create") << executable.string() << "\n";
    std::ofstream(installer / "hold");
    std::ofstream(folder_ / "ca.pem") << testing::HttpsServer::test_ca_pem();
    std::ofstream(folder_ / "config.json", std::ios::trunc) << Value{
        {"dataDir", (folder_ / "data").string()},
        {"extraCaFile", (folder_ / "ca.pem").string()},
        {"connectTo", server.connect_to()},
        {"catalogBase", "https://updates.halvoren.com"},
        {"releasePublicKey", signer.public_key_text()},
        {"installerProgram", std::string(HALVOREN_FIXTURES_DIR) +
                                 "/fake_installer.sh"}}.dump();
    const std::string log = (folder_ / "launcher.log").string();
    Process launcher = start_launcher({{"HALVOREN_FAKE_INSTALLER_DIR", installer.string()}}, log);
    ASSERT_TRUE(wait_page_ready());

    const Value refreshed = eval(
        "return (await window.__HALVOREN_HOST__.invoke('refresh_catalog', {})).catalogTrusted;");
    ASSERT_EQ(refreshed, true) << read_text(log);
    eval("window.__HALVOREN_HOST__.invoke('install_app', { appId: 'nota' }); return null;");
    const auto started = Clock::now() + 60s;
    while (!std::filesystem::exists(installer / "started") && Clock::now() < started) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(std::filesystem::exists(installer / "started")) << read_text(log);

    ASSERT_EQ(::kill(launcher.pid(), SIGTERM), 0);
    // The ending instance takes no more starts but keeps the guard until its install is done.
    const auto closed = Clock::now() + 30s;
    while (std::filesystem::exists(socket_path()) && Clock::now() < closed) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
    // A start meanwhile is neither handed to the ending instance nor run beside it.
    const std::string second_log = (folder_ / "second.log").string();
    Process second = start_launcher({}, second_log);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(launcher.running()) << "gone before its installer ended";
    EXPECT_TRUE(second.running()) << read_text(second_log);
    EXPECT_FALSE(std::filesystem::exists(socket_path())) << "a second instance runs";
    std::filesystem::remove(installer / "hold");
    EXPECT_EQ(launcher.wait_exit(60s), SIGNAL_EXIT);
    // Then the start becomes the running instance and shows its window.
    EXPECT_TRUE(wait_page_ready()) << read_text(second_log);
    verb(Value{{"testVerb", "tray-menu"}, {"item", "quit"}});
    EXPECT_EQ(second.wait_exit(60s), 0) << read_text(second_log);

    EXPECT_TRUE(std::filesystem::is_regular_file(executable));
    const std::string records =
        read_text(folder_ / "data" / std::string(product::identifier) / "installations.json");
    const auto installations = json::parse(records);
    ASSERT_TRUE(installations && installations->is_array() && installations->size() == 1)
        << records;
    EXPECT_EQ((*installations)[0]["appId"], "nota");
    const std::string output = read_text(log);
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
}

TEST_F(ShellTest, StartAndSetupFailuresEndTheProgramWithTheirText) {
    // No display: the start fails before any folder exists.
    const std::string no_display_log = (folder_ / "no-display.log").string();
    Process headless = start_launcher({{"DISPLAY", ""}}, no_display_log);
    EXPECT_EQ(headless.wait_exit(30s), 101);
    EXPECT_TRUE(read_text(no_display_log).starts_with("No se pudo iniciar Halvoren Launcher: "))
        << read_text(no_display_log);
    EXPECT_TRUE(std::filesystem::is_empty(folder_ / "data"));

    // A data folder that cannot be made: setup fails and the program ends with the state's text.
    std::ofstream(folder_ / "not-a-folder") << "x";
    std::ofstream(folder_ / "config.json", std::ios::trunc)
        << Value{{"dataDir", (folder_ / "not-a-folder").string()}}.dump();
    const std::string setup_log = (folder_ / "setup.log").string();
    Process broken = start_launcher({}, setup_log);
    EXPECT_EQ(broken.wait_exit(60s), 1);
    EXPECT_NE(read_text(setup_log).find("Halvoren Launcher no pudo prepararse: "),
              std::string::npos)
        << read_text(setup_log);
}

// A home folder, or only its cache, reached through a link. The session bus here runs with the
// same folders and no runtime folder, as a bus started for this session alone would, so the
// accessibility bus puts its socket in the linked cache; the web view's sandbox binds that
// socket's folder, the user's folders and its own, and its helper cannot make them through a
// link: the start ended in a trap before these were named by their real paths.
TEST_F(ShellTest, AHomeOrCacheReachedThroughALinkStartsWithTheSandbox) {
    const auto elsewhere = folder_ / "elsewhere";
    std::filesystem::create_directories(elsewhere / "home");
    std::filesystem::create_directories(elsewhere / "cache");
    std::filesystem::create_directory_symlink(elsewhere / "home", folder_ / "home-link");
    std::filesystem::create_directory_symlink(elsewhere / "cache", folder_ / "cache-link");
    struct Case {
        std::string name;
        std::map<std::string, std::string> folders;
        std::filesystem::path accessibility_bus;  // where the socket lands, by its real path
    };
    const std::vector<Case> cases = {
        {"HOME",
         {{"HOME", (folder_ / "home-link").string()},
          {"XDG_CACHE_HOME", ""},
          {"XDG_CONFIG_HOME", ""},
          {"XDG_DATA_HOME", ""}},
         elsewhere / "home" / ".cache" / "at-spi"},
        {"XDG_CACHE_HOME",
         {{"XDG_CACHE_HOME", (folder_ / "cache-link").string()}},
         elsewhere / "cache" / "at-spi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> bus_env = c.folders;
        bus_env["XDG_RUNTIME_DIR"] = "";
        Process bus;
        const auto address =
            start_and_read_line(bus, {"dbus-daemon", "--session", "--nofork", "--nopidfile"},
                                "--print-address=", (folder_ / "bus-link.log").string(), bus_env);
        ASSERT_TRUE(address) << "dbus-daemon did not start";
        std::map<std::string, std::string> env = c.folders;
        env["DBUS_SESSION_BUS_ADDRESS"] = *address;
        const std::string log = (folder_ / ("link-" + c.name + ".log")).string();
        Process launcher = start_launcher(env, log);
        // The home view, rendered from the launcher's own snapshot.
        ASSERT_TRUE(wait_page_ready()) << read_text(log);
        // The fixture made the case the fault needs.
        EXPECT_TRUE(std::filesystem::exists(c.accessibility_bus)) << c.accessibility_bus;
        verb(Value{{"testVerb", "tray-menu"}, {"item", "quit"}});
        EXPECT_EQ(launcher.wait_exit(30s), 0) << read_text(log);
    }
}

// Relative folders name none, as the XDG rules say. The web engine's library took them against
// the working folder, where the sandbox's proxy could not make its socket, and the start ended
// with the sandbox's sentence. Without a runtime folder the single-instance socket is in the
// state folder.
TEST_F(ShellTest, RelativeFoldersAreIgnoredAndTheSandboxStarts) {
    instance_folder_ = folder_ / "state";
    const std::string log = (folder_ / "relative.log").string();
    Process launcher = start_launcher({{"XDG_CACHE_HOME", "relative-cache"},
                                       {"XDG_RUNTIME_DIR", "relative-run"},
                                       {"XDG_STATE_HOME", instance_folder_.string()}},
                                      log);
    ASSERT_TRUE(wait_page_ready()) << read_text(log);
    verb(Value{{"testVerb", "tray-menu"}, {"item", "quit"}});
    EXPECT_EQ(launcher.wait_exit(30s), 0) << read_text(log);
}

// A deep home, or one named in Latin-1, in a session without a runtime folder. The web engine
// makes its sandbox's sockets in the runtime folder, or without one in the cache folder, where
// their names no longer fit a socket's address or are lost: the start ended in a trap or the
// sandbox's sentence. The launcher names a runtime folder of the user's own in the temporary
// folder instead.
TEST_F(ShellTest, ADeepOrLatin1HomeWithoutARuntimeFolderStartsWithTheSandbox) {
    const std::filesystem::path temporary = folder_ / "t";
    std::filesystem::create_directories(temporary);
    instance_folder_ = folder_ / "state";
    for (const std::string& name : {std::string(100, 'h'), std::string("lat\xf1o")}) {
        SCOPED_TRACE(name.size());
        const std::filesystem::path home = folder_ / name;
        std::filesystem::create_directories(home);
        const std::string log = (folder_ / "home.log").string();
        Process launcher = start_launcher({{"HOME", home.string()},
                                           {"XDG_CACHE_HOME", ""},
                                           {"XDG_CONFIG_HOME", ""},
                                           {"XDG_DATA_HOME", ""},
                                           {"XDG_RUNTIME_DIR", ""},
                                           {"XDG_STATE_HOME", instance_folder_.string()},
                                           {"TMPDIR", temporary.string()}},
                                          log);
        ASSERT_TRUE(wait_page_ready()) << read_text(log);
        EXPECT_TRUE(std::filesystem::is_directory(
            temporary / (std::string(product::identifier) + "-" + std::to_string(::geteuid()))));
        verb(Value{{"testVerb", "tray-menu"}, {"item", "quit"}});
        EXPECT_EQ(launcher.wait_exit(30s), 0) << read_text(log);
    }
}

// Where the sandbox can make no namespace (a container, a system that denies them to users), the
// web engine would stop the program with a trap; the launcher ends with its own sentence. Here
// the launcher runs in a user namespace of its own that allows no further one, without the
// capability that would let the sandbox's helper do without.
TEST_F(ShellTest, ASandboxThatCannotStartEndsTheProgramWithASentence) {
    const std::string deny =
        "echo 0 > /proc/sys/user/max_user_namespaces && "
        "exec setpriv --bounding-set=-sys_admin --inh-caps=-sys_admin \"$0\"";
    Process probe({"unshare", "--user", "--map-root-user", "sh", "-c", deny, "true"}, {});
    if (probe.wait_exit(30s) != 0) {
        GTEST_SKIP() << "this system gives no user namespace to make the case in";
    }
    const std::string log = (folder_ / "no-sandbox.log").string();
    Process launcher({"unshare", "--user", "--map-root-user", "sh", "-c", deny, HALVOREN_LAUNCHER},
                     launcher_env(), log);
    EXPECT_EQ(launcher.wait_exit(60s), 101) << read_text(log);
    const std::string output = read_text(log);
    EXPECT_NE(output.find("No se pudo iniciar Halvoren Launcher: el entorno aislado de la página "
                          "no pudo arrancar ("),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("ERROR **"), std::string::npos) << output;
}

// The first command the launcher can receive, sent the moment it listens (before its loop runs),
// is answered by a launcher that has run its setup, not with "still starting".
TEST_F(ShellTest, ACommandAtTheFirstMomentIsAnsweredAfterSetup) {
    Process launcher = start_launcher();
    std::optional<Value> answer;
    const auto deadline = Clock::now() + 60s;
    while (!answer && Clock::now() < deadline && launcher.running()) {
        answer = verb(Value{{"testVerb", "invoke"}, {"cmd", "get_snapshot"}});
        if (!answer) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_TRUE(answer) << "the launcher never listened";
    ASSERT_TRUE(answer->contains("ok")) << answer->dump();
    const Value& reply = (*answer)["ok"];
    EXPECT_EQ(reply["resolved"], true) << reply.dump();
    EXPECT_TRUE(reply["value"].is_object() && reply["value"].contains("catalog")) << reply.dump();
}

// Resident memory of a process in KiB, from /proc; 0 when it is gone.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// Every process below `parent` with its command name. The sandboxed web process runs under
// the sandbox's own wrapper processes, so its direct children alone would miss it.
std::vector<std::pair<pid_t, std::string>> descendants_of(pid_t parent) {
    struct Entry {
        pid_t pid;
        pid_t ppid;
        std::string name;
    };
    std::vector<Entry> all;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        const auto open = text.find('(');
        if (close == std::string::npos || open == std::string::npos) {
            continue;
        }
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        all.push_back({std::stoi(name), ppid, text.substr(open + 1, close - open - 1)});
    }
    std::vector<std::pair<pid_t, std::string>> found;
    std::vector<pid_t> parents{parent};
    while (!parents.empty()) {
        const pid_t next = parents.back();
        parents.pop_back();
        for (const Entry& e : all) {
            if (e.ppid == next) {
                found.emplace_back(e.pid, e.name);
                parents.push_back(e.pid);
            }
        }
    }
    return found;
}

// A benchmark, not a check: run with --gtest_also_run_disabled_tests. Prints the median time
// from the launcher's start to the rendered home view (5 starts), and the resident
// memory of the launcher, its web process and its network process once the page is ready.
// HALVOREN_BENCH_LAUNCHER may name another test build (an optimised one, say).
TEST_F(ShellTest, DISABLED_LaunchToPageReadyAndMemory) {
    const char* other = std::getenv("HALVOREN_BENCH_LAUNCHER");
    const std::string program = other != nullptr ? other : HALVOREN_LAUNCHER;
    std::vector<double> times;
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        const auto wall_start = std::chrono::system_clock::now();
        Process launcher({program}, launcher_env());
        ASSERT_TRUE(wait_page_ready(60s, 10ms));
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (run == 4) {
            // Where the page's part of the time goes, from the page's own clock (ms since the
            // navigation started): the entry page answered, its scripts ran, the first paint.
            const double launched_ms =
                std::chrono::duration<double, std::milli>(wall_start.time_since_epoch()).count();
            std::printf("navigation started %.0f ms after the launch\n",
                        eval("return performance.timeOrigin;").get<double>() - launched_ms);
            std::printf("page: %s\n",
                        eval("const n = performance.getEntriesByType('navigation')[0]; "
                             "const p = performance.getEntriesByName('first-contentful-paint')[0]; "
                             "return { response: Math.round(n.responseEnd), "
                             "domContentLoaded: Math.round(n.domContentLoadedEventEnd), "
                             "firstContentfulPaint: p ? Math.round(p.startTime) : null };")
                            .dump()
                            .c_str());
            std::this_thread::sleep_for(2s);  // let the page settle
            std::printf("launcher (%d): %ld KiB\n", launcher.pid(), resident_kib(launcher.pid()));
            for (const auto& [pid, name] : descendants_of(launcher.pid())) {
                std::printf("%s (%d): %ld KiB\n", name.c_str(), pid, resident_kib(pid));
            }
        }
        verb(Value{{"testVerb", "tray-menu"}, {"item", "quit"}});
        ASSERT_EQ(launcher.wait_exit(30s), 0);
    }
    std::sort(times.begin(), times.end());
    std::printf("launch to home view: median %.0f ms (runs:", times[2]);
    for (const double t : times) {
        std::printf(" %.0f", t);
    }
    std::printf(")\n");
}

// The launcher against the development service, driven as a person would: real X pointer and
// keyboard events from xdotool at places read from the page's layout. The test's bus gets an
// unlocked keyring of its own, so "Recordarme" reaches a real Secret Service. A picture after
// each step goes to build/<preset>/artifacts/e2e-*.png; the install figures are printed.
class EndToEndTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        service_dir_ = folder_ / "service";
        service_ = Process({HALVOREN_DEV_SERVICE, "--dir", service_dir_.string()}, {},
                           (folder_ / "service.out").string());
        const auto ready = Clock::now() + 60s;
        while (!std::filesystem::exists(service_dir_ / "config.json") && Clock::now() < ready) {
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(std::filesystem::exists(service_dir_ / "config.json")) << "no service";
        ASSERT_EQ(shell("mkdir -p " + (folder_ / "home/.local/share/keyrings").string() +
                        " && printf test | gnome-keyring-daemon --unlock --components=secrets"
                        " >/dev/null"),
                  0);
        const auto keyring = Clock::now() + 60s;
        while (shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                     "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
                     "string:org.freedesktop.secrets | grep -q 'boolean true'") != 0) {
            ASSERT_LT(Clock::now(), keyring) << "the Secret Service did not start";
            std::this_thread::sleep_for(100ms);
        }
        std::filesystem::create_directories(HALVOREN_ARTIFACTS_DIR);
    }

    // A shell command with the test's display, bus, HOME and runtime folder; its exit code. The
    // runtime folder keeps a keyring daemon of the test's apart from one the caller may run.
    int shell(const std::string& command) const {
        const std::string line = "DISPLAY=" + display_ + " DBUS_SESSION_BUS_ADDRESS='" +
                                 bus_address_ + "' HOME='" + (folder_ / "home").string() +
                                 "' XDG_RUNTIME_DIR='" + (folder_ / "run").string() + "' sh -c \"" +
                                 command + "\" 2>>'" + (folder_ / "tools.log").string() + "'";
        const int status = std::system(line.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    Process start() const {
        return start_launcher({{"HALVOREN_TEST_CONFIG", (service_dir_ / "config.json").string()}});
    }

    // Waits until a script's value is true.
    bool until(const std::string& condition, std::chrono::seconds limit = 60s) const {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (eval("return Boolean(" + condition + ");") == true) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // A left click at the middle of the element that `element` finds, scrolled into view first.
    void click(const std::string& element) const {
        ASSERT_TRUE(until("(" + element + ") && !(" + element + ").disabled"))
            << "not found or disabled: " << element;
        const Value place = eval(R"(
            const e = )" + element +
                                 R"(;
            e.scrollIntoView({ block: 'center', behavior: 'instant' });
            // The page may scroll smoothly: the place counts once it stays put.
            let before = '';
            for (const end = performance.now() + 60000; performance.now() < end;) {
                await new Promise((resolve) => setTimeout(resolve, 100));
                const r = e.getBoundingClientRect();
                const place = [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
                if (JSON.stringify(place) === before) return place;
                before = JSON.stringify(place);
            }
            return null;)");
        ASSERT_TRUE(place.is_array()) << place.dump();
        ASSERT_EQ(shell("xdotool search --onlyvisible --name '^Halvoren Launcher$' mousemove "
                        "--window %1 " +
                        std::to_string(place[0].get<int>()) + " " +
                        std::to_string(place[1].get<int>()) + " click 1"),
                  0);
    }

    // Types into the focused field and waits until the page has taken every key.
    void type(const std::string& text) const {
        ASSERT_EQ(shell("xdotool type --delay 60 '" + text + "'"), 0);
        EXPECT_TRUE(until("document.activeElement.value === '" + text + "'")) << text;
    }

    void key(const std::string& keys) const { ASSERT_EQ(shell("xdotool key " + keys), 0); }

    // Waits until the list of a clicked select shows: the web view opens it as a window of its
    // own, titled with the program's name, and keys reach it only from then on.
    bool list_shown() const {
        const auto deadline = Clock::now() + 60s;
        while (shell("xdotool search --onlyvisible --name '^halvoren-launcher$' >/dev/null") != 0) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    void picture(const std::string& name) const {
        const auto answer =
            verb(Value{{"testVerb", "screenshot"},
                       {"path", std::string(HALVOREN_ARTIFACTS_DIR) + "/e2e-" + name + ".png"}});
        EXPECT_TRUE(answer && answer->contains("ok")) << name;
    }

    static std::string nav(const std::string& label) {
        return "[...document.querySelectorAll('.nav-item')].find((b) => b.textContent.includes('" +
               label + "'))";
    }
    static std::string card(const std::string& app) {
        return "[...document.querySelectorAll('.app-card')].find((c) => "
               "c.querySelector('h3')?.textContent === '" +
               app + "')";
    }
    static std::string in_card(const std::string& app, const std::string& text) {
        return "[...(" + card(app) + "?.querySelectorAll('button') ?? [])].find((b) => " +
               "b.textContent.includes('" + text + "') || b.ariaLabel?.includes('" + text + "'))";
    }
    static std::string badge(const std::string& app, const std::string& text) {
        return "(" + card(app) + "?.querySelector('.badge')?.textContent === '" + text + "')";
    }

    std::string service_log() const { return read_text(service_dir_ / "service.log"); }

    // Waits until the service's log holds `mark` `times` times: how it tells that a signal has
    // taken effect.
    bool logged(const std::string& mark, std::size_t times = 1) const {
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            const std::string log = service_log();
            std::size_t found = 0;
            for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
                ++found;
            }
            if (found >= times) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "not in the service's log: " << mark << "\n" << service_log();
        return false;
    }

    void signal_service(int signal) const { ::kill(service_.pid(), signal); }

    std::filesystem::path service_dir_;
    Process service_;
};

TEST_F(EndToEndTest, APersonSignsInInstallsUpdatesAndUninstallsInTheRealWindow) {
    Process tray_host = start_tray_host();
    Process launcher = start();
    ASSERT_TRUE(wait_page_ready());
    picture("01-start");

    // Sign in with the e-mailed code and "Recordarme".
    click(nav("Mi cuenta"));
    click("document.querySelector('.login-panel input[type=email]')");
    type("demo@halvoren.com");
    click("document.querySelector('.login-panel input[type=password]')");
    type("demo1234");
    // "Recordarme" may already be ticked; a person ticks it only when it is not.
    if (eval("return document.querySelector('.login-options input[type=checkbox]').checked;") !=
        true) {
        click("document.querySelector('.login-options input[type=checkbox]')");
    }
    ASSERT_TRUE(until("document.querySelector('.login-options input[type=checkbox]').checked"));
    click("document.querySelector('.login-panel button[type=submit]')");
    ASSERT_TRUE(until("document.querySelector('dialog[open] input')"));
    std::string code;
    const auto mailed = Clock::now() + 60s;
    while (code.empty() && Clock::now() < mailed) {
        const std::string log = service_log();
        const std::string mark = "second-factor code for demo@halvoren.com: ";
        const auto at = log.rfind(mark);
        const auto end = log.find('\n', at);
        if (at != std::string::npos && end != std::string::npos) {
            code = log.substr(at + mark.size(), end - at - mark.size());
        }
        std::this_thread::sleep_for(50ms);
    }
    // The whole line, so a code of another length than the dialog takes shows here.
    ASSERT_TRUE(code.size() == 6 && code.find_first_not_of("0123456789") == std::string::npos)
        << service_log();
    picture("02-second-factor");
    click("document.querySelector('dialog[open] input')");
    type(code);
    click("document.querySelector('dialog[open] button[type=submit]')");
    ASSERT_TRUE(until("document.querySelector('.profile-banner h2')?.textContent === 'Lucía Demo'"))
        << eval("return [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent);")
               .dump()
        << "\n"
        << service_log();
    picture("03-signed-in");

    // A new start finds the remembered session.
    verb(Value{{"testVerb", "tray-menu"}, {"item", "quit"}});
    ASSERT_EQ(launcher.wait_exit(30s), 0);
    launcher = start();
    ASSERT_TRUE(wait_page_ready());
    EXPECT_TRUE(until("document.querySelector('.user-button')?.textContent.includes('Lucía')"));
    click(nav("Mi cuenta"));
    EXPECT_TRUE(
        until("document.querySelector('.profile-banner h2')?.textContent === 'Lucía Demo'"));
    picture("04-session-restored");

    // The signed catalog, refreshed by hand.
    click(nav("Aplicaciones"));
    click(
        "[...document.querySelectorAll('button')].find((b) => "
        "b.textContent.includes('Buscar novedades'))");
    ASSERT_TRUE(until(badge("Clientela", "Escritorio") + " && " +
                      in_card("Clientela", "Instalar escritorio")));
    EXPECT_TRUE(until(badge("Catalejo", "Próximamente")));
    picture("05-catalog");

    // Install the 100 MB package, counting the progress events the page hears.
    eval(R"(
        window.__e2eProgress = [];
        await window.__HALVOREN_HOST__.listen('installation-progress',
            (e) => window.__e2eProgress.push([performance.now(), e.payload.phase, e.payload.received]));
        return null;)");
    const auto clicked = Clock::now();
    click(in_card("Clientela", "Instalar escritorio"));
    std::vector<int> seen_percent;
    bool pictured = false;
    const auto install_limit = Clock::now() + 300s;
    while (eval("return " + badge("Clientela", "Instalada") + ";") != true) {
        ASSERT_LT(Clock::now(), install_limit)
            << "the install did not end: "
            << eval("return " + card("Clientela") + "?.textContent;").dump();
        const Value now =
            eval("return " + card("Clientela") +
                 "?.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow') ?? null;");
        if (now.is_string() &&
            (seen_percent.empty() || seen_percent.back() != std::stoi(now.get<std::string>()))) {
            seen_percent.push_back(std::stoi(now.get<std::string>()));
            if (!pictured && seen_percent.back() > 0) {
                picture("06-installing");
                pictured = true;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    const double install_seconds = std::chrono::duration<double>(Clock::now() - clicked).count();
    EXPECT_GE(seen_percent.size(), 2u) << "the progress bar did not move";
    const Value events = eval("return window.__e2eProgress;");
    picture("07-installed");
    EXPECT_TRUE(std::filesystem::exists(service_dir_ /
                                        "data/Halvoren/Applications/Clientela/Clientela.exe"));

    // A slow download, cancelled from its card; then installed again at full speed.
    signal_service(SIGUSR2);
    ASSERT_TRUE(logged("slow downloads on"));
    click(in_card("Telar", "Instalar escritorio"));
    ASSERT_TRUE(until(card("Telar") +
                      "?.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow') > 0"));
    picture("08-slow-download");
    click(in_card("Telar", "Cancelar descarga de Telar"));
    ASSERT_TRUE(until(in_card("Telar", "Instalar escritorio")));
    picture("09-cancelled");
    signal_service(SIGUSR2);
    ASSERT_TRUE(logged("slow downloads off"));
    click(in_card("Telar", "Instalar escritorio"));
    ASSERT_TRUE(until(badge("Telar", "Instalada"), 120s));

    // Open it: the installed program records its start.
    click(in_card("Telar", "Abrir escritorio"));
    const auto started = Clock::now() + 60s;
    while (read_text(service_dir_ / "starts.log").find("telar 1.4.0") == std::string::npos &&
           Clock::now() < started) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(read_text(service_dir_ / "starts.log"), "telar 1.4.0\n");
    picture("10-opened");

    // An update published while the launcher runs, seen after a refresh and applied.
    click(in_card("Arqueo", "Instalar escritorio"));
    ASSERT_TRUE(until(badge("Arqueo", "Instalada"), 120s));
    signal_service(SIGUSR1);
    ASSERT_TRUE(logged("published Arqueo 1.1.0"));
    click(
        "[...document.querySelectorAll('button')].find((b) => "
        "b.textContent.includes('Buscar novedades'))");
    ASSERT_TRUE(until(badge("Arqueo", "Actualización")));
    picture("11-update-offered");
    click(in_card("Arqueo", "Actualizar"));
    ASSERT_TRUE(until(badge("Arqueo", "Instalada") + " && " + card("Arqueo") +
                          ".textContent.includes('Instalada · 1.1.0')",
                      120s));
    picture("12-updated");

    // Uninstall through the details dialog and its confirmation.
    click(in_card("Arqueo", "Información de Arqueo"));
    click(
        "[...document.querySelectorAll('dialog[open] button')].find((b) => "
        "b.textContent.includes('Desinstalar aplicación'))");
    picture("13-uninstall-confirmation");
    click(
        "[...document.querySelectorAll('dialog[open] button')].find((b) => "
        "b.textContent.includes('Confirmar desinstalación'))");
    const std::filesystem::path arqueo = service_dir_ / "data/Halvoren/Applications/Arqueo";
    const auto removed = Clock::now() + 60s;
    while (std::filesystem::exists(arqueo / "Arqueo.exe") && Clock::now() < removed) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(std::filesystem::exists(arqueo / "Arqueo.exe"));
    key("Escape");
    EXPECT_TRUE(until(in_card("Arqueo", "Instalar escritorio")));
    picture("14-uninstalled");

    // Quitting while an install runs is refused with the page's alert.
    signal_service(SIGUSR2);
    ASSERT_TRUE(logged("slow downloads on", 2));
    click(in_card("Cuadrante", "Instalar escritorio"));
    ASSERT_TRUE(until(card("Cuadrante") +
                      "?.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow') > 0"));
    verb(Value{{"testVerb", "tray-menu"}, {"item", "quit"}});
    EXPECT_TRUE(until("document.querySelector('.toast.error')"));
    picture("15-quit-blocked");
    EXPECT_TRUE(launcher.running());
    click(in_card("Cuadrante", "Cancelar descarga de Cuadrante"));
    ASSERT_TRUE(until(in_card("Cuadrante", "Instalar escritorio")));
    signal_service(SIGUSR2);

    // Closed to the tray, brought back by a second start.
    ASSERT_TRUE(wait_state([](const Value& s) { return s["trayShown"] == true; }, 60s));
    verb(Value{{"testVerb", "close-window"}});
    ASSERT_TRUE(wait_state([](const Value& s) { return s["visible"] == false; }));
    Process second = start();
    EXPECT_EQ(second.wait_exit(60s), 0);
    EXPECT_TRUE(wait_state([](const Value& s) { return s["visible"] == true; }));
    picture("16-back-from-tray");

    // The dark theme and the beta channel, chosen in the settings.
    click(nav("Configuración"));
    click(
        "[...document.querySelectorAll('.theme-option')].find((b) => "
        "b.textContent.includes('Oscuro'))");
    EXPECT_TRUE(until("document.documentElement.dataset.theme === 'dark'"));
    EXPECT_TRUE(wait_state([](const Value& s) { return s["darkTheme"] == true; }));
    click("document.querySelector('select[aria-label=\"Canal de actualizaciones\"]')");
    ASSERT_TRUE(list_shown());
    key("Down Return");
    EXPECT_TRUE(
        until("document.querySelector('select[aria-label=\"Canal de "
              "actualizaciones\"]').value === 'beta'"));
    click(nav("Aplicaciones"));
    EXPECT_TRUE(until(badge("Telar", "Actualización") + " && " + card("Telar") +
                      ".textContent.includes('1.5.0-beta.1')"));
    picture("17-dark-beta");
    EXPECT_EQ(eval("return window.__HALVOREN_TEST_PROBLEMS__;"), Value::array());

    // Figures, printed rather than asserted.
    double first = 0;
    double last = 0;
    int downloading = 0;
    for (const Value& e : events) {
        if (e[1] == "downloading") {
            if (downloading == 0) first = e[0].get<double>();
            last = e[0].get<double>();
            ++downloading;
        }
    }
    std::printf("100 MB install, click on Instalar to the installed card: %.2f s\n",
                install_seconds);
    std::printf("progress events heard by the page: %zu (%d while downloading, %.2f per second)\n",
                events.size(), downloading,
                last > first ? (downloading - 1) / ((last - first) / 1000.0) : 0.0);
    long total = resident_kib(launcher.pid());
    std::printf("launcher (%d): %ld KiB\n", launcher.pid(), total);
    for (const auto& [pid, name] : descendants_of(launcher.pid())) {
        std::printf("%s (%d): %ld KiB\n", name.c_str(), pid, resident_kib(pid));
        total += resident_kib(pid);
    }
    std::printf("resident memory of the launcher and its web processes: %.1f MiB\n",
                static_cast<double>(total) / 1024.0);
}

}  // namespace
}  // namespace halvoren::shell
