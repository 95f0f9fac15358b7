#include "manager/install.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/builtin_catalog.hpp"
#include "download_fixture.hpp"
#include "fake_installer_calls.hpp"
#include "fake_shell.hpp"
#include "fake_uninstall_registry.hpp"
#include "https_server.hpp"
#include "lib/inline_commands.hpp"
#include "manager/progress.hpp"
#include "manager/uninstall.hpp"
#include "os/files.hpp"
#include "os/program_run.hpp"
#include "platform/release_selection.hpp"
#include "product_config.hpp"
#include "support/path_text.hpp"
#include "test_environment.hpp"
#include "test_folder.hpp"
#include "test_helper_process.hpp"
#include "test_signer.hpp"

namespace halvoren {
namespace {

namespace fs = std::filesystem;

// The extension comes without its leading dot, which download_file_name adds: "telar", the uuid
// and "msi" give "telar-<uuid>.msi". The kind is not always its own extension, as "app_tar_gz"
// becomes the two-part "tar.gz" and "appimage" changes its case.
TEST(InstallNames, DownloadFileTakesTheIdUuidAndKindExtension) {
    const struct {
        const char* kind;
        const char* extension;
    } cases[] = {{"nsis", "exe"},
                 {"msi", "msi"},
                 {"appimage", "AppImage"},
                 {"app_tar_gz", "tar.gz"},
                 {"deb", "deb"}};
    for (const auto& c : cases) {
        EXPECT_EQ(download_extension(c.kind), c.extension);
    }
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(download_file_name("telar", uuid, "msi"), "telar-" + uuid + ".msi");
    EXPECT_EQ(join_download_path("downloads", "x.exe"), fs::path("downloads") / "x.exe");
}

TEST(InstallRecord, BuiltOnlyForAnExistingFileWithUninstallerBesideIt) {
    testing::TestFolder folder;
    const fs::path exe = folder / "Telar" / "Telar.exe";
    Application app;
    app.id = "telar";
    app.name = "Telar";
    Package package;
    package.kind = "nsis";
    package.uninstall_executable = "uninstall.exe";
    // A fixed clock of 42 seconds after the epoch makes the timestamp predictable and shows that
    // installed_at counts whole seconds.
    const Clock clock = [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(42));
    };

    // Neither the executable nor its folder exists yet, so the same call that succeeds further
    // down must fail here. Only the file's presence differs between the two.
    const Result<Installation> missing = build_installation(app, "1.2.0", package, exe, clock);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No se encuentra el ejecutable instalado.");

    fs::create_directories(exe.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next call looks for it.
    std::ofstream(exe) << "x";
    const Result<Installation> made = build_installation(app, "1.2.0", package, exe, clock);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->app_id, "telar");
    EXPECT_EQ(made->name, "Telar");
    EXPECT_EQ(made->version, "1.2.0");
    EXPECT_EQ(made->executable, exe.string());
    EXPECT_EQ(made->installed_at, 42u);
    EXPECT_TRUE(made->managed);
    // The uninstaller's path is derived from the executable's folder and is not checked: only
    // Telar.exe was created here, and the record is still built.
    EXPECT_EQ(made->uninstall_executable, (exe.parent_path() / "uninstall.exe").string());
    EXPECT_EQ(made->product_code, std::nullopt);
}

TEST(InstallVersions, InstalledVersionComesFromTheFirstRecordAndMayNotParse) {
    // Two records with the same id but different versions show that the lookup stops at the first:
    // the answer is 1.2.0, not the higher 9.0.0.
    std::vector<Installation> list(2);
    list[0].app_id = "telar";
    list[0].version = "1.2.0";
    list[1].app_id = "telar";
    list[1].version = "9.0.0";
    EXPECT_EQ(installed_version_text(find_installation(list, "telar")), "1.2.0");
    // Ids are compared byte for byte, so a different case is a different application.
    EXPECT_EQ(find_installation(list, "Telar"), std::nullopt);
    // Two components are not a full version. The result is empty rather than an error, the same as
    // for a record without version text, so callers need to handle only one kind of "unknown".
    EXPECT_EQ(parse_installed_version(std::string("1.2")), std::nullopt);
    EXPECT_EQ(parse_installed_version(std::nullopt), std::nullopt);
    // Success is more than a zero exit code: 3010 also counts, while 1602 is a failure. A plain
    // comparison with zero would refuse finished installs.
    EXPECT_TRUE(os::is_installer_success(3010));
    EXPECT_FALSE(os::is_installer_success(1602));
}

// The cases go one check further each time. With the clock at 1000, a catalog that expires at 1000
// has already expired, while one that expires at 1001 is still good and the install gets as far as
// looking up the application.
TEST(InstallApp, RefusalsBeforeTheDownloadSendOneErrorEvent) {
    testing::TestFolder folder;
    LauncherConfig config;
    config.api_base = std::string(product::API_BASE);
    config.catalog_base = std::string(product::CATALOG_BASE);
    auto made = init_state(
        config, Services{}, [&] { return std::optional(folder.path()); },
        std::make_shared<Catalog>(builtin_catalog().value()));
    ASSERT_TRUE(made) << made.error().message;
    const std::shared_ptr<State> state = *made;
    const InstallOptions options{
        .clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); }};

    const struct {
        bool trusted;
        std::uint64_t expires_at;
        const char* message;
    } cases[] = {
        {false, 5000, "Es necesario un catálogo firmado para instalar aplicaciones."},
        {true, 1000,
         "Actualiza el catálogo antes de instalar: la publicación almacenada ha caducado."},
        {true, 1001, "La aplicación no está en el catálogo actual."},
    };
    // The state is shared by the rounds, so each round sets the trust flag, the expiry and the
    // list of applications anew and depends on nothing from the round before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        state->catalog_trusted = c.trusted;
        state->catalog.with([&](Catalog& catalog) {
            catalog.expires_at = c.expires_at;
            catalog.apps.clear();
        });
        // A new shell for each round keeps the event count below to that round alone.
        testing::FakeShell shell(testing::FakeShell::Spawn::now);
        const Result<void> result = install_app(state, shell, "no-such-app", options);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        const auto events = shell.events();
        // The single event shows that these checks run after the guard is taken and before any
        // download progress is sent.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, INSTALLATION_PROGRESS_EVENT);
        EXPECT_EQ(events[0].payload,
                  installation_progress_to_json(
                      {"no-such-app", "error", 0, 0, c.message, false, std::nullopt}));
    }
}

// End to end: install_app against the loopback HTTPS server, with the scripted installer
// stand-in in place of the system's installer program.

using namespace std::chrono_literals;
using namespace testing::download_messages;
using testing::HttpsServer;
using testing::on_range;
using testing::package_bytes;
using testing::release_signer;
using testing::second_slice;
using testing::ServerFault;
using testing::ServerRequest;
using testing::ServerResponse;
using testing::sha256_hex;
using testing::with_content_range;

constexpr const char* URL = "https://downloads.halvoren.com/telar/telar-1.2.0.msi";
constexpr const char* PRODUCT_CODE = "{8F3A2C1D-4B5E-4F60-9A7B-0C1D2E3F4A5B}";
// The fixed "now" of the end-to-end tests. The catalog's expiry and the expected installed_at are
// both worked out from it, so the clock in options_with must keep returning the same value.
constexpr std::uint64_t NOW = 1'800'000'000;
// SMALL is fetched with a single request, as the first end-to-end test checks. BIG is large enough
// for a ranged download: 16,777,216 bytes are four ranges of 4,194,304, and the range faults below
// are written for exactly that size.
constexpr std::size_t SMALL = 100'000;
constexpr std::size_t BIG = 16'777'216;

constexpr const char* INSTALLING =
    "El instalador del sistema está trabajando. Completa sus pasos y permisos.";
constexpr const char* COMPLETE = "Aplicación lista para abrir.";
constexpr const char* BUSY =
    "Otro actualizador está trabajando con esta aplicación. Espera a que termine.";
constexpr const char* INSTALLER_FAILED = "El instalador no terminó correctamente o fue cancelado.";
constexpr const char* NOT_STARTED_INSTALLER =
    "No se pudo iniciar el instalador nativo. Revisa los permisos del sistema.";
constexpr const char* NO_APP =
    "El instalador terminó, pero no se encuentra la aplicación en la ruta publicada. No se ha "
    "marcado como instalada.";
constexpr const char* REGISTRY_MISMATCH =
    "La versión instalada no coincide con la publicación. Actualiza el catálogo y revisa la "
    "instalación.";
constexpr const char* UP_TO_DATE =
    "La versión instalada ya está al día. No se permiten retrocesos automáticos.";
constexpr const char* RUNNING_BEFORE_DOWNLOAD =
    "Cierra la aplicación y vuelve a actualizarla. Tus datos se conservarán.";
constexpr const char* RUNNING_BEFORE_INSTALLER =
    "Cierra la aplicación antes de instalar la actualización.";

// Waits a busy machine never mistakes for a stall, and a brisk ticker.
constexpr DownloadTimings FAST{
    .start_timeout = 10s, .stall_timeout = 10s, .progress_period = 20ms, .event_spacing = 100ms};

// Gives the install short waits and the fixed clock. The other download options keep their
// defaults, and a test that needs more, such as its own file operations, sets it on the returned
// value.
InstallOptions options_with(DownloadTimings timings = FAST) {
    return {.download = {.timings = timings}, .clock = [] {
                return std::chrono::system_clock::time_point(std::chrono::seconds(NOW));
            }};
}

// An msi package of `bytes` (one of package_bytes'), signed by the release key.
Package signed_package(const std::string& bytes) {
    // The signature is made over the bytes alone. Tests may therefore change the kind, executable
    // or product code afterwards without signing again, but a change to the served bytes needs a
    // new signature and digest.
    Package package = testing::cached_signed_msi(bytes, URL);
    package.executable = "$MANAGED/Telar/Telar.exe";
    package.product_code = PRODUCT_CODE;
    return package;
}

// Builds the catalog entry with one release whose package is filed under the running machine's own
// platform key, so the same tests find a package on whichever system they run.
Application telar(const Package& package, std::string version = "1.2.0",
                  std::string channel = "stable") {
    Release release;
    release.version = std::move(version);
    release.channel = std::move(channel);
    release.packages.emplace(platform_key(), package);
    Application app;
    app.id = "telar";
    app.name = "Telar";
    app.status = "published";
    app.releases = {release};
    return app;
}

// The name "Otra", kind "nsis" and installed_at 5 differ on purpose from what expected_record
// gives for the msi package. An old record left in place or only partly updated would then fail
// the comparison.
Installation record_of(std::string app_id, std::optional<std::string> version,
                       std::string executable) {
    Installation record;
    record.app_id = std::move(app_id);
    record.name = "Otra";
    record.version = std::move(version);
    record.executable = std::move(executable);
    record.kind = "nsis";
    record.installed_at = 5;
    record.managed = true;
    return record;
}

// A payload without a phase gives an empty string instead of throwing, so hooks can test events of
// any shape.
std::string phase_of(const testing::Event& event) {
    return event.payload.value("phase", std::string());
}

// Builds the whole expected payload through the product's own conversion, so a comparison covers
// every field and not only the phase. The application is fixed to "telar".
json::OrderedValue payload(std::string phase, std::uint64_t received, std::uint64_t total,
                           std::string message, bool cancellable = false) {
    return installation_progress_to_json({"telar", std::move(phase), received, total,
                                          std::move(message), cancellable, std::nullopt});
}

// Records events like FakeShell and lets a test act on each one as it is sent.
class ScriptedShell final : public testing::FakeShell {
public:
    ScriptedShell() : FakeShell(Spawn::now) {}

    void emit(std::string_view event, json::OrderedValue value) override {
        // The event is recorded before the hook runs, so a hook that looks at the shell already
        // finds it there. The hook runs inside emit, and the sender goes on only once it returns;
        // tests rely on this to act at an exact point of the install.
        FakeShell::emit(event, value);
        if (on_event) on_event(value);
    }

    // Set before the install starts; called on the install's threads.
    std::function<void(const json::OrderedValue&)> on_event;
};

// One install's world: a data folder with an unrelated application already recorded, a server
// for the package, a catalog offering Telar 1.2.0 as an msi, the installer stand-in steered
// through `control` (by default it creates the published executable and exits with 0), and an
// empty uninstall registry.
class Rig {
public:
    // The handler captures `this` and starts serving from the member initializers, before the body
    // has run. It therefore uses only members declared above the server. The body then builds the
    // state, since the configuration needs the running server, and last the catalog, the records
    // and the installer's orders.
    explicit Rig(const std::string& served, ServerFault fault = {})
        : served_(served), fault_(std::move(fault)), server([this](const ServerRequest& request) {
              // A fault may answer the request itself or return nothing, in which case the file is
              // served normally. A fault can thus spoil one kind of request and leave the others
              // alone.
              if (fault_) {
                  if (std::optional<ServerResponse> faulty = fault_(request, served_)) {
                      if (faulty->framing == ServerResponse::Framing::close) {
                          // Set while a request is answered, on another thread than the one
                          // waiting for the install, which is why the flag is atomic.
                          ended_with_close = true;
                      }
                      return *faulty;
                  }
              }
              return testing::serve_file(served_, request);
          }) {
        fs::create_directory(control);
        testing::set_environment_variable("HALVOREN_FAKE_INSTALLER_DIR", path_to_utf8(control));
        LauncherConfig config = testing::loopback_config(server);
        config.installer_program = fs::path(HALVOREN_FAKE_INSTALLER);
        Services services;
        // The state borrows the registry through a raw pointer; the rig keeps ownership and has to
        // replace both together, as use_registry does.
        services.uninstall_registry = registry.get();
        auto made = init_state(
            config, services, [this] { return std::optional(folder.path()); },
            std::make_shared<Catalog>(builtin_catalog().value()));
        EXPECT_TRUE(made) << made.error().message;
        state = std::move(made).value();
        // As the product joins "$MANAGED/Telar/Telar.exe": the host's separator after the
        // root, the published part as it is.
        fs::path::string_type joined = state->apps_dir.native();
        // The separator is appended by hand because operator/ and later normalization could give a
        // different spelling. expected_record compares the path as text, so on Windows a changed
        // slash would make equal files look different.
        joined += fs::path::preferred_separator;
        joined += path_from_utf8("Telar/Telar.exe").native();
        exe = fs::path(std::move(joined));
        package = signed_package(served);
        publish(telar(package));
        seed({record_of("mapa", "2.0.0", (folder / "Mapa.exe").string())});
        installer_creates(exe);
    }
    // The server's handler holds the rig's address, so a copied rig would have a server that
    // answers from the original.
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
    // Letting the installer go first allows a run that is still held to end when a test stops
    // early. The variable is cleared afterwards so that it does not point later tests at a removed
    // folder.
    ~Rig() {
        release();
        testing::set_environment_variable("HALVOREN_FAKE_INSTALLER_DIR", std::nullopt);
    }

    // Replaces the whole application list and puts the expiry one day (86,400 seconds) after NOW,
    // so the trust and expiry checks pass and a refusal comes from what the test has changed.
    void publish(const Application& app) {
        state->catalog.with([&](Catalog& catalog) {
            catalog.apps = {app};
            catalog.expires_at = NOW + 86'400;
        });
        state->catalog_trusted = true;
    }

    // The records in memory and in installations.json before the install.
    void seed(std::vector<Installation> records) {
        // Memory and file are given the same list, as after a normal start. The parameter is moved
        // into `seeded` only after both uses.
        state->installations.with([&](std::vector<Installation>& list) { list = records; });
        const Result<void> written =
            write_installations_file(state->data_dir / INSTALLATIONS_FILE, records);
        EXPECT_TRUE(written) << written.error().message;
        seeded = std::move(records);
        // The file's exact text is kept, so that a failed install can be shown not to have
        // rewritten it, even with equal content in another form.
        seeded_file = installations_file();
    }

    // Assigning the new registry destroys the old one, and for a moment the state still points at
    // it. Call this only while no install is running.
    void use_registry(const std::vector<std::pair<testing::Where, testing::Slot>>& placed) {
        registry = std::make_unique<testing::FakeRegistry>(placed);
        state->services.uninstall_registry = registry.get();
    }

    void installer_creates(const fs::path& file) {
        testing::write_test_file(control / "create", path_to_utf8(file) + "\n");
    }
    void installer_creates_nothing() { fs::remove(control / "create"); }
    void installer_exits(int code) {
        testing::write_test_file(control / "exit", std::to_string(code) + "\n");
    }
    void hold() { testing::write_test_file(control / "hold", ""); }
    // May be called more than once: by BackgroundInstall and again by the rig's destructor. The
    // error code form is used because an exception leaving a destructor would end the test
    // program.
    void release() {
        std::error_code error;
        fs::remove(control / "hold", error);
    }
    bool wait_started() const {
        return testing::wait_until([&] { return fs::exists(control / "started"); });
    }

    // The installer's runs, each with its arguments.
    std::vector<std::vector<std::string>> calls() const {
        return testing::fake_installer_calls(control);
    }

    Result<void> install(const InstallOptions& options = options_with()) {
        return install_app(state, shell, "telar", options);
    }

    // The phases in order, the periodic download events (how many depends on the machine's
    // speed) folded into the first.
    std::vector<std::string> phases() {
        std::vector<std::string> names;
        for (const testing::Event& event : shell.events()) {
            EXPECT_EQ(event.name, INSTALLATION_PROGRESS_EVENT);
            const std::string phase = phase_of(event);
            // Only neighbouring "downloading" events are folded. The sequence downloading,
            // downloading, verifying gives two names, while a repeated "installing" or a return to
            // "downloading" after another phase stays visible and fails the test.
            if (names.empty() || names.back() != "downloading" || phase != "downloading") {
                names.push_back(phase);
            }
        }
        return names;
    }

    // fs::is_empty throws for a missing folder, so this check also requires that the downloads
    // folder exists, even after a refusal that came before any download.
    bool downloads_empty() const { return fs::is_empty(state->data_dir / "downloads"); }
    std::vector<Installation> records() { return state->installations.copy(); }
    std::string installations_file() const {
        return testing::read_test_file(state->data_dir / INSTALLATIONS_FILE);
    }

private:
    std::string served_;
    ServerFault fault_;
    std::unique_ptr<testing::FakeRegistry> registry = std::make_unique<testing::FakeRegistry>(
        std::vector<std::pair<testing::Where, testing::Slot>>{});

public:
    // Whether an answer's body ended with the connection's close.
    std::atomic<bool> ended_with_close = false;
    // Declaration order matters from here on. `control` is built from `folder`, and the server's
    // handler uses the members above it, so they must be built before the server and destroyed
    // after it.
    testing::TestFolder folder;
    fs::path control = folder / "installer";
    HttpsServer server;
    std::shared_ptr<State> state;
    fs::path exe;
    Package package;
    ScriptedShell shell;
    std::vector<Installation> seeded;
    std::string seeded_file;
};

// An install on a thread of its own, for tests that act while the installer runs. The held
// installer is let go before the thread is joined, so a failing test cannot hang.
class BackgroundInstall {
public:
    explicit BackgroundInstall(Rig& rig, InstallOptions options = options_with())
        : rig_(rig), thread_([this, options] { result_ = rig_.install(options); }) {}
    BackgroundInstall(const BackgroundInstall&) = delete;
    BackgroundInstall& operator=(const BackgroundInstall&) = delete;
    ~BackgroundInstall() { finish(); }

    // Joining comes before the result is read, as the install's thread writes it. A second call,
    // such as the destructor's after a test has finished the install itself, finds nothing to join
    // and returns the same result.
    Result<void> finish() {
        rig_.release();
        if (thread_.joinable()) thread_.join();
        return result_.value_or(fail("the install did not answer"));
    }

private:
    Rig& rig_;
    std::optional<Result<void>> result_;
    // Declared last because the thread starts in the initializer list and writes `result_`. Placed
    // above it, the thread could store its answer before that member was constructed.
    std::thread thread_;
};

// A failure after the guard was taken: its message, exactly one final event closing the
// sequence, nothing recorded in memory or on disk, and no download left behind.
void expect_clean_failure(Rig& rig, const Result<void>& result, const std::string& message,
                          const std::string& final_phase = "error") {
    // An ASSERT inside a helper leaves only the helper. The calling test goes on with its own
    // checks after a failure here.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, message);
    const std::vector<testing::Event> events = rig.shell.events();
    ASSERT_FALSE(events.empty());
    // The closing event resets both byte counts to zero, however far the download had come, and is
    // not cancellable.
    EXPECT_EQ(events.back().payload, payload(final_phase, 0, 0, message));
    // Both final phases are counted together, so an "error" followed by a "cancelled" would be
    // caught as well as a repeated one.
    EXPECT_EQ(std::ranges::count_if(events,
                                    [](const testing::Event& event) {
                                        const std::string phase = phase_of(event);
                                        return phase == "error" || phase == "cancelled";
                                    }),
              1);
    EXPECT_TRUE(rig.downloads_empty());
    EXPECT_EQ(rig.records(), rig.seeded);
    EXPECT_EQ(rig.installations_file(), rig.seeded_file);
}

// The record an install of `package` at NOW leaves.
Installation expected_record(const Rig& rig, const Package& package, std::string version) {
    Installation record;
    record.app_id = "telar";
    record.name = "Telar";
    record.version = std::move(version);
    record.executable = path_to_utf8(rig.exe);
    record.kind = package.kind;
    record.installed_at = NOW;
    record.managed = true;
    // Only packages that name an uninstaller get a path for it, taken from the folder of the
    // executable. The msi package of the rig leaves the field empty and is identified by its
    // product code instead.
    if (package.uninstall_executable) {
        record.uninstall_executable =
            path_to_utf8(rig.exe.parent_path() / *package.uninstall_executable);
    }
    record.product_code = package.product_code;
    return record;
}

TEST(InstallAppEndToEnd, MsiRunsTheInstallerOnTheVerifiedDownloadAndRecordsTheResult) {
    const std::string& bytes = package_bytes(SMALL);
    Rig rig(bytes);
    // The registry shows the published version, so the check after the installer has an entry to
    // agree with. Another test covers the mismatch.
    rig.use_registry({{testing::HKLM_64, testing::entry(PRODUCT_CODE, u"Telar", u"1.2.0")}});
    rig.hold();
    BackgroundInstall install(rig);
    ASSERT_TRUE(rig.wait_started());

    // While the installer runs: it was given the complete, verified download.
    const auto calls = rig.calls();
    ASSERT_EQ(calls.size(), 1u);
    // Four arguments: the install switch, the package's path, and the two that keep the run to a
    // progress display and suppress a restart.
    ASSERT_EQ(calls[0].size(), 4u);
    EXPECT_EQ(calls[0][0], "/i");
    EXPECT_EQ(calls[0][2], "/passive");
    EXPECT_EQ(calls[0][3], "/norestart");
    const fs::path download = calls[0][1];
    EXPECT_EQ(download.parent_path(), rig.state->data_dir / "downloads");
    // The pattern demands a random (version 4) UUID: the third group starts with 4 and the fourth
    // with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        download.filename().string(),
        std::regex(
            "telar-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.msi")))
        << download;
    EXPECT_TRUE(testing::read_test_file(download) == bytes);
    EXPECT_EQ(rig.phases(), (std::vector<std::string>{"downloading", "verifying", "installing"}));
    EXPECT_EQ(rig.records(), rig.seeded);  // nothing recorded while the installer works

    const Result<void> result = install.finish();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(fs::exists(download));
    EXPECT_TRUE(rig.downloads_empty());
    const std::vector<Installation> expected = {rig.seeded[0],
                                                expected_record(rig, rig.package, "1.2.0")};
    EXPECT_EQ(rig.records(), expected);
    // Reading the file back shows that the new record was also saved, since the comparison before
    // it looks only at memory.
    EXPECT_EQ(read_installations_file(rig.state->data_dir), expected);

    EXPECT_EQ(rig.phases(),
              (std::vector<std::string>{"downloading", "verifying", "installing", "complete"}));
    const std::vector<testing::Event> events = rig.shell.events();
    ASSERT_GE(events.size(), 4u);
    // The number of download events varies with the machine's speed, so the last two are addressed
    // from the end. The size check above makes sure that they exist.
    EXPECT_EQ(events.end()[-2].payload, payload("installing", SMALL, SMALL, INSTALLING));
    EXPECT_EQ(events.back().payload, payload("complete", SMALL, SMALL, COMPLETE));
    EXPECT_EQ(rig.server.requests().size(), 1u);
}

TEST(InstallAppEndToEnd, AnUpdateReplacesEveryOlderRecordByOneAtTheEnd) {
    const struct {
        const char* installed;
        const char* published;
    } cases[] = {
        {"1.1.0", "1.2.0"},
        {"1.2.0", "1.2.0+2"},  // build metadata decides between equal versions
        {"1.2", "1.2.0"},      // an unparsable version is not compared
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installed);
        const std::string& bytes = package_bytes(SMALL);
        Rig rig(bytes);
        rig.publish(telar(rig.package, c.published));
        const Installation old = record_of("telar", c.installed, rig.exe.string());
        const Installation mapa = rig.seeded[0];
        // The outdated record stands on both sides of the unrelated one. The expected list shows
        // that both copies go, the other record keeps its content, and the new one is appended:
        // {old, mapa, old} becomes {mapa, new}.
        rig.seed({old, mapa, old});

        const Result<void> result = rig.install();

        ASSERT_TRUE(result) << result.error().message;
        const std::vector<Installation> expected = {mapa,
                                                    expected_record(rig, rig.package, c.published)};
        EXPECT_EQ(rig.records(), expected);
        EXPECT_EQ(read_installations_file(rig.state->data_dir), expected);
        EXPECT_EQ(rig.calls().size(), 1u);
        EXPECT_EQ(rig.phases().back(), "complete");
    }
}

// The downloaded file is the installer itself. The download is written as an ordinary file;
// on POSIX it must be made executable before it can run.
TEST(InstallAppEndToEnd, NsisRunsTheDownloadedFileItselfWithoutArguments) {
    const std::string script = testing::read_test_file(fs::path(HALVOREN_FAKE_INSTALLER));
    ASSERT_FALSE(script.empty());
    Rig rig(script);
    Package package = signed_package(script);
    package.kind = "nsis";
    package.product_code.reset();
    package.uninstall_executable = "uninstall.exe";
    rig.package = package;
    rig.publish(telar(package));
    // This path does not exist. If an nsis package were handed to the system's installer program,
    // the start would fail, so success shows that the download itself was run.
    rig.state->config.installer_program = rig.folder / "no-msi-program";
    rig.use_registry({{testing::HKCU_64, testing::entry("Telar", u"Halvoren Telar", u"1.2.0")}});

    const Result<void> result = rig.install();

    ASSERT_TRUE(result) << result.error().message;
    // The outer list has one entry and that entry is empty: one run without arguments, as opposed
    // to no run at all.
    EXPECT_EQ(rig.calls(), (std::vector<std::vector<std::string>>{{}}));
    EXPECT_TRUE(rig.downloads_empty());
    EXPECT_EQ(rig.records(),
              (std::vector<Installation>{rig.seeded[0], expected_record(rig, package, "1.2.0")}));
    EXPECT_EQ(rig.phases(),
              (std::vector<std::string>{"downloading", "verifying", "installing", "complete"}));
}

// A writer of the same user changes four bytes of the download when the "installing" event
// arrives, after the check: the installer that starts is still the checked one. On POSIX it runs
// from a sealed copy, on Windows the held file keeps the writer out; either way the stand-in
// records the file it ran. The downloads folder is the user's alone.
TEST(InstallAppEndToEnd, AChangeToTheDownloadAfterItsCheckIsNeverRun) {
    const std::string script = testing::read_test_file(fs::path(HALVOREN_FAKE_INSTALLER));
    // Guards the write further down: four bytes at offset 60 must fall inside the file, or they
    // would lengthen it instead of changing it.
    ASSERT_GT(script.size(), 100u);
    Rig rig(script);
    Package package = signed_package(script);
    package.kind = "nsis";
    package.product_code.reset();
    rig.package = package;
    rig.publish(telar(package));
    bool tampered = false;
    rig.shell.on_event = [&](const json::OrderedValue& event) {
        if (event.value("phase", std::string()) != "installing") return;
        for (const fs::directory_entry& entry :
             fs::directory_iterator(rig.state->data_dir / "downloads")) {
            // Opening for both reading and writing keeps the existing content, so only four bytes
            // change and the size stays the same. A size check alone would not notice.
            std::fstream writer(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
            if (!writer) continue;  // kept out while the download is held
            writer.seekp(60);       // within the stand-in's opening comment
            writer.write("\xde\xad\xbe\xef", 4);
            writer.flush();
            // Once one write has succeeded the flag stays set, even if a later file in the folder
            // cannot be changed.
            tampered = tampered || writer.good();
        }
    };

    const Result<void> result = rig.install();

    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(rig.calls().size(), 1u);
    EXPECT_TRUE(testing::read_test_file(rig.control / "ran") == script);
#ifdef _WIN32
    EXPECT_FALSE(tampered);
#else
    EXPECT_TRUE(tampered);
    const fs::perms downloads = fs::status(rig.state->data_dir / "downloads").permissions();
    // Masking with `all` leaves the nine ordinary permission bits. They must be exactly read,
    // write and search for the owner, with none for group or others.
    EXPECT_EQ(downloads & fs::perms::all, fs::perms::owner_all);
#endif
    EXPECT_TRUE(rig.downloads_empty());
}

TEST(InstallAppEndToEnd, InstallerOutcomesThatAreNotRecorded) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        const char* message;
        std::size_t runs;
    };
    const Case cases[] = {
        {"exit 1", [](Rig& rig) { rig.installer_exits(1); }, INSTALLER_FAILED, 1},
        // A POSIX exit status keeps 8 bits: 1602 arrives as 66, still a failure. (3010, the
        // other success code, cannot arrive at all; the Windows build covers both.)
        {"exit 1602", [](Rig& rig) { rig.installer_exits(1602); }, INSTALLER_FAILED, 1},
        {"no executable left", [](Rig& rig) { rig.installer_creates_nothing(); }, NO_APP, 1},
        {"executable elsewhere",
         [](Rig& rig) { rig.installer_creates(rig.exe.parent_path() / "Other.exe"); }, NO_APP, 1},
        {"registry shows another version",
         [](Rig& rig) {
             Package package = rig.package;
             package.native_version = "1.2.0.0";
             rig.publish(telar(package));
             rig.use_registry(
                 {{testing::HKCU_64, testing::entry(PRODUCT_CODE, u"Telar", u"1.2.0")}});
         },
         REGISTRY_MISMATCH, 1},
        {"installer program missing",
         [](Rig& rig) { rig.state->config.installer_program = rig.folder / "missing"; },
         NOT_STARTED_INSTALLER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(package_bytes(SMALL));
        c.arrange(rig);

        const Result<void> result = rig.install();

        expect_clean_failure(rig, result, c.message);
        // Tells an installer that ran and failed from one that never started. The missing program
        // gives 0 runs, yet its phases are the same, because "installing" is sent before the start
        // is attempted.
        EXPECT_EQ(rig.calls().size(), c.runs);
        EXPECT_EQ(rig.phases(),
                  (std::vector<std::string>{"downloading", "verifying", "installing", "error"}));
    }
}

TEST(InstallAppEndToEnd, RefusalsBeforeTheDownloadTouchNeitherServerNorInstaller) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        const char* message;
    };
    const auto installed = [](const char* version) {
        return [version](Rig& rig) {
            // The list is built from a copy of the first seeded record before seed replaces
            // `seeded`, so the unrelated application stays in place beside the new Telar record.
            rig.seed({rig.seeded[0], record_of("telar", version, rig.exe.string())});
        };
    };
    const Case cases[] = {
        {"coming soon",
         [](Rig& rig) {
             Application app = telar(rig.package);
             app.status = "coming_soon";
             rig.publish(app);
         },
         "Todavía no hay un instalador publicado para esta aplicación."},
        {"only a beta release on the stable channel",
         [](Rig& rig) { rig.publish(telar(rig.package, "1.2.0", "beta")); },
         "No hay una versión publicada para este sistema y canal."},
        {"only another platform's package",
         [](Rig& rig) {
             Application app = telar(rig.package);
             app.releases[0].packages = {{"linux-x86_64", rig.package}};
             rig.publish(app);
         },
         "No hay una versión publicada para este sistema y canal."},
        {"package refused",
         [](Rig& rig) {
             Package package = rig.package;
             package.product_code.reset();
             rig.publish(telar(package));
         },
         "La publicación MSI necesita su ProductCode para identificar y desinstalar la "
         "aplicación."},
        {"same version installed", installed("1.2.0"), UP_TO_DATE},
        {"newer version installed", installed("1.3.0"), UP_TO_DATE},
        {"published version unparsable",
         [&](Rig& rig) {
             // A record with a version that parses gives the published "1.2" something to be
             // compared with. Only the installed side may fail to parse and still be updated; on
             // the published side it is a refusal.
             installed("1.0.0")(rig);
             rig.publish(telar(rig.package, "1.2"));
         },
         "La versión publicada no es válida."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(package_bytes(SMALL));
        c.arrange(rig);

        const Result<void> result = rig.install();

        expect_clean_failure(rig, result, c.message);
        // "error" is the only phase: no "downloading" event is sent before these checks have
        // passed.
        EXPECT_EQ(rig.phases(), std::vector<std::string>{"error"});
        EXPECT_TRUE(rig.server.requests().empty());
        EXPECT_TRUE(rig.calls().empty());
    }
}

// The published executable runs as a copy of this test program, started as a waiting helper.
struct RunningApp {
    // The copy must lie at the published path itself, because that is the file the install looks
    // for among running programs.
    explicit RunningApp(const fs::path& exe) {
        fs::create_directories(exe.parent_path());
        fs::copy_file(testing::this_program(), exe, fs::copy_options::overwrite_existing);
        // The report is awaited only when the start succeeded. `started` then means that the
        // helper is really up, not just that a process was created.
        started = helper.start(exe, helper.shared().path()) && helper.wait_for_report();
    }
    testing::HelperProcess helper{"wait"};
    bool started = false;
};

TEST(InstallAppEndToEnd, ARunningApplicationIsRefusedBeforeTheDownloadAndBeforeTheInstaller) {
    {
        Rig rig(package_bytes(SMALL));
        const RunningApp app(rig.exe);
        ASSERT_TRUE(app.started);

        const Result<void> result = rig.install();

        expect_clean_failure(rig, result, RUNNING_BEFORE_DOWNLOAD);
        EXPECT_EQ(rig.phases(), std::vector<std::string>{"error"});
        EXPECT_TRUE(rig.server.requests().empty());
        EXPECT_TRUE(rig.calls().empty());
    }
    {
        // Started while the package is being verified, between the two checks.
        Rig rig(package_bytes(SMALL));
        // Empty until the hook fills it in the middle of the install. Declared after the rig, it
        // is destroyed first, while the folder with its executable still exists.
        std::optional<RunningApp> app;
        rig.shell.on_event = [&](const json::OrderedValue& event) {
            // The hook returns only after the helper has reported, and the install waits for the
            // hook. The application is thus running before the second check, without any sleep or
            // race.
            if (event.value("phase", std::string()) == "verifying") app.emplace(rig.exe);
        };

        const Result<void> result = rig.install();

        ASSERT_TRUE(app && app->started);
        expect_clean_failure(rig, result, RUNNING_BEFORE_INSTALLER);
        // The second check comes after the "installing" event, so that phase appears although no
        // installer is started.
        EXPECT_EQ(rig.phases(),
                  (std::vector<std::string>{"downloading", "verifying", "installing", "error"}));
        EXPECT_TRUE(rig.calls().empty());
    }
}

TEST(InstallAppEndToEnd, ASecondOperationOnTheAppIsRefusedWhileTheFirstHoldsTheGuard) {
    Rig rig(package_bytes(SMALL));
    rig.hold();
    BackgroundInstall first(rig);
    ASSERT_TRUE(rig.wait_started());

    // The second attempt gets a shell of its own, so its events cannot be mixed up with those of
    // the install still running.
    testing::FakeShell other(testing::FakeShell::Spawn::now);
    const Result<void> second = install_app(rig.state, other, "telar", options_with());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, BUSY);
    EXPECT_TRUE(other.events().empty());  // refused before the guard: no event at all
    // Uninstalling takes the same guard as installing, so it is refused too while an install of
    // the application is under way.
    const Result<void> uninstall = uninstall_app(rig.state, "telar");
    ASSERT_FALSE(uninstall);
    EXPECT_EQ(uninstall.error().message, BUSY);

    const Result<void> result = first.finish();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(rig.calls().size(), 1u);
    EXPECT_EQ(rig.server.requests().size(), 1u);
    EXPECT_EQ(rig.phases().back(), "complete");
}

TEST(InstallAppEndToEnd, ServerFaultsEndBeforeTheInstallerWithTheirMessage) {
    // A fault on the second range of a ranged download.
    const auto on_second = [](std::function<ServerResponse(const std::string&)> answer) {
        return on_range(testing::SECOND_RANGE, std::move(answer));
    };
    const auto probe_answered = [](int status) -> ServerFault {
        return [status](const ServerRequest& request,
                        const std::string&) -> std::optional<ServerResponse> {
            // Only requests with a Range header get the odd status. The plain request that follows
            // is served normally, so the download completes without ranges.
            if (request.header("range").empty()) return std::nullopt;
            return ServerResponse::text(status, "");
        };
    };
    using Edit = std::function<void(ServerResponse&, const std::string&)>;
    const auto whole = [](Edit edit) -> ServerFault {
        // Answers with status 200 and the complete file whatever range was asked for, then lets
        // `edit` spoil the response. The edit is captured by value because the returned handler is
        // used long after this call.
        return [edit](const ServerRequest&, const std::string& bytes) {
            ServerResponse response = ServerResponse::text(200, bytes);
            edit(response, bytes);
            return response;
        };
    };
    struct Case {
        const char* name;
        std::size_t size;
        ServerFault fault;
        std::optional<std::string> message;  // none: the install completes
        DownloadTimings timings = FAST;
    };
    const Case cases[] = {
        {"range ignored", BIG, whole([](ServerResponse&, const std::string&) {}), std::nullopt},
        {"probe 416", BIG, probe_answered(416), std::nullopt},
        {"probe 501", BIG, probe_answered(501), std::nullopt},
        {"range answered 200", BIG, on_second([=](const std::string& bytes) {
             // The bytes are the right ones, but only a 206 confirms that a range was honoured, so
             // the status alone makes the answer unusable.
             return ServerResponse::text(200, second_slice(bytes));
         }),
         WRONG_RANGE},
        {"206 with a wrong start", BIG, on_second([=](const std::string& bytes) {
             // The second range is bytes 4194304 to 8388607, both included. The three cases with a
             // wrong header move the start, the end and the total by one, while the body stays
             // correct in each.
             return with_content_range(206, second_slice(bytes), "bytes 4194303-8388606/16777216");
         }),
         WRONG_RANGE},
        {"206 with a wrong end", BIG, on_second([=](const std::string& bytes) {
             return with_content_range(206, second_slice(bytes), "bytes 4194304-8388608/16777216");
         }),
         WRONG_RANGE},
        {"206 with a wrong total", BIG, on_second([=](const std::string& bytes) {
             return with_content_range(206, second_slice(bytes), "bytes 4194304-8388607/16777217");
         }),
         WRONG_RANGE},
        {"body cut short", SMALL,
         whole([](ServerResponse& response, const std::string&) { response.cut_body_at = 5000; }),
         BROKEN},
        {"short body without length", SMALL,
         whole([](ServerResponse& response, const std::string& bytes) {
             // One byte is missing, and closing the connection is the normal end of such an
             // answer. The transfer itself therefore looks complete and the loss has to be found
             // by checking the received content.
             response.body = bytes.substr(1);
             response.framing = ServerResponse::Framing::close;
         }),
         INTEGRITY},
        {"long body", SMALL, whole([](ServerResponse& response, const std::string& bytes) {
             // Without an announced length the surplus byte shows only as it arrives: 100,001
             // bytes against the 100,000 in the catalog.
             response.body = bytes + "x";
             response.framing = ServerResponse::Framing::close;
         }),
         TOO_LONG},
        {"long length announced", SMALL,
         whole([](ServerResponse& response, const std::string& bytes) {
             // The same surplus byte as above, but here the length is announced, so the mismatch
             // is known from the head and gets a different message.
             response.body = bytes + "x";
         }),
         SIZE_MISMATCH},
        {"302", SMALL,
         [](const ServerRequest&, const std::string&) {
             // A redirect is not followed, even though its target is on the same host as the
             // package; it is reported like other unexpected statuses.
             ServerResponse response = ServerResponse::text(302, "");
             response.headers.emplace_back("Location", "https://downloads.halvoren.com/x");
             return response;
         },
         "El instalador no está disponible (HTTP 302)."},
        {"stall before the head", SMALL,
         whole([](ServerResponse& response, const std::string&) { response.delay = 3s; }),
         NOT_STARTED, DownloadTimings{.start_timeout = 500ms, .stall_timeout = 10s}},
        {"stall mid-body", SMALL, whole([](ServerResponse& response, const std::string&) {
             // The pause of 3 s exceeds the stall limit of 500 ms, while the start limit of 10 s
             // is far away. The case before it swaps the two limits, so each message can come from
             // only one of them.
             response.pause_at = 40'000;
             response.pause = 3s;
         }),
         STALLED, DownloadTimings{.start_timeout = 10s, .stall_timeout = 500ms}},
        {"throttled", SMALL, whole([](ServerResponse& response, const std::string&) {
             // Ten pieces of 10,000 bytes, 30 ms apart, take about 0.3 s. A slow but steady body
             // must not count as stalled, since bytes keep arriving within the limit.
             response.chunk_size = 10'000;
             response.chunk_delay = 30ms;
         }),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(package_bytes(c.size), c.fault);

        const Result<void> result = rig.install(options_with(c.timings));
        // wine's Schannel decrypts the server's TLS goodbye to an empty message
        // where Windows answers SEC_I_CONTEXT_EXPIRED, so there a body that ends with the
        // connection's close reads as cut: such cases are judged only off wine.
        if (rig.ended_with_close && testing::under_wine()) continue;

        if (c.message) {
            expect_clean_failure(rig, result, *c.message);
            EXPECT_TRUE(rig.calls().empty());
            EXPECT_EQ(rig.phases().front(), "downloading");
        } else {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(rig.calls().size(), 1u);
            EXPECT_EQ(rig.phases().back(), "complete");
            EXPECT_TRUE(rig.downloads_empty());
        }
    }
}

TEST(InstallAppEndToEnd, APackageThatFailsVerificationIsNeverRun) {
    const std::string& bytes = package_bytes(SMALL);
    std::string tampered = bytes;
    // Flipping one bit keeps the length, so the size check passes and only the digest or the
    // signature can tell the difference.
    tampered[54'321] = static_cast<char>(tampered[54'321] ^ 0x01);
    std::array<unsigned char, 8> other_id{};
    other_id.fill(7);
    // Returns an edit that signs the same bytes again with the given options. Size and digest stay
    // right, which leaves the signature as the only reason for a refusal.
    const auto signature = [&](testing::SignOptions options) {
        return [&bytes, options](Package& p) {
            p.signature = release_signer().signature_text(bytes, options);
        };
    };
    struct Case {
        const char* name;
        std::function<void(Package&)> edit;
        // A reference to one of the two strings above, which outlive the table. It is separate
        // from the signed bytes so that a case can serve something other than what was signed.
        const std::string& served;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"wrong size", [](Package& p) { p.size -= 1; }, bytes, SIZE_MISMATCH},
        {"wrong digest", [](Package& p) { p.sha256[10] = p.sha256[10] == '0' ? '1' : '0'; }, bytes,
         INTEGRITY},
        {"upper-case digest",
         [](Package& p) {
             // Turns a to f into capitals (subtracting 32 in ASCII) and leaves the digits alone.
             // Digests are compared without regard to case, so this install completes.
             std::ranges::transform(p.sha256, p.sha256.begin(), [](char c) {
                 return static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
             });
         },
         bytes, std::nullopt},
        {"one byte changed on the way", [&](Package& p) { p.sha256 = sha256_hex(tampered); },
         tampered, NOT_AUTHENTIC},
        {"another key id", signature({.key_id = other_id}), bytes, NOT_COMPATIBLE},
        {"legacy signature", signature({.legacy = true}), bytes, NOT_COMPATIBLE},
        {"bad global signature", signature({.wrong_global_signature = true}), bytes, NOT_AUTHENTIC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.served);
        Package package = signed_package(bytes);
        c.edit(package);
        rig.package = package;
        rig.publish(telar(package));

        const Result<void> result = rig.install();

        if (c.message) {
            expect_clean_failure(rig, result, *c.message);
            EXPECT_TRUE(rig.calls().empty());
        } else {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(rig.calls().size(), 1u);
        }
    }
}

// A second writer of the same user that changes four bytes of the download in the final flush,
// after every byte has been hashed and written.
class TamperingFileOps final : public os::FileOps {
public:
    explicit TamperingFileOps(fs::path downloads) : downloads_(std::move(downloads)) {}
    bool tampered = false;

    std::optional<os::FileHandle> open_for_staging(const fs::path& file) override {
        return real_.open_for_staging(file);
    }
    std::optional<os::FileHandle> create_new(const fs::path& file) override {
        return real_.create_new(file);
    }
    std::optional<std::size_t> write_some(os::FileHandle file, std::string_view bytes) override {
        return real_.write_some(file, bytes);
    }
    // The change is made before the real flush, when the digest of the incoming bytes already
    // exists. Only a check that reads the file again can find it; the other operations are passed
    // straight on.
    bool flush(os::FileHandle file) override {
        for (const fs::directory_entry& entry : fs::directory_iterator(downloads_)) {
            std::fstream writer(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
            if (!writer) continue;  // kept out while the download holds the file
            writer.seekp(1000);
            writer.write("\xde\xad\xbe\xef", 4);
            writer.flush();
            tampered = tampered || writer.good();
        }
        return real_.flush(file);
    }
    void close(os::FileHandle file) override { real_.close(file); }
    bool replace(const fs::path& from, const fs::path& to) override {
        return real_.replace(from, to);
    }

private:
    fs::path downloads_;
    os::FileOps& real_ = os::system_file_ops();
};

TEST(InstallAppEndToEnd, BytesChangedByAnotherWriterAfterTheyWereHashedAreNeverRun) {
    // The two sizes cover both ways of downloading, in one piece and in ranges.
    for (const std::size_t size : {SMALL, std::size_t{16'777'216}}) {
        SCOPED_TRACE(size);
        const std::string& bytes = package_bytes(size);
        Rig rig(bytes);
        TamperingFileOps ops(rig.state->data_dir / "downloads");
        InstallOptions options = options_with();
        // The options only borrow the pointer. `ops` outlives the install because install_app does
        // not return before the end.
        options.download.file_ops = &ops;

        const Result<void> result = rig.install(options);

        if (ops.tampered) {
            expect_clean_failure(rig, result, INTEGRITY);
            EXPECT_TRUE(rig.calls().empty());
            EXPECT_EQ(rig.phases(),
                      (std::vector<std::string>{"downloading", "verifying", "error"}));
        } else {
            // Where the system keeps a second writer out, the signed bytes are installed.
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(rig.calls().size(), 1u);
        }
#ifdef _WIN32
        EXPECT_FALSE(ops.tampered);
#else
        EXPECT_TRUE(ops.tampered);
#endif
    }
}

TEST(InstallAppEndToEnd, CancelStopsOnlyTheDownload) {
    // Matches a phase together with whether bytes have arrived: ("downloading", false) is the
    // event with received at 0, and ("downloading", true) is one sent after the first bytes.
    const auto at = [](std::string phase, bool with_bytes) {
        return [phase, with_bytes](const json::OrderedValue& event) {
            return event.value("phase", std::string()) == phase &&
                   (event.value("received", std::uint64_t{0}) > 0) == with_bytes;
        };
    };
    struct Case {
        const char* name;
        std::function<bool(const json::OrderedValue&)> cancel_on;
        bool requested;  // whether the package was asked for at all
        bool stalls;     // the body stops partway until the server goes: only a cancel ends it
    };
    const Case cases[] = {
        // Seen on the ticker's first, immediate tick: no request goes out.
        {"on the first event", at("downloading", false), false, false},
        {"during the transfer", at("downloading", true), true, true},
        // The verification finishes; the flag is tested once more after it.
        {"while verifying", at("verifying", true), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 20 pieces of 10,000 bytes, 30 ms apart, take about 0.6 s, several times the 100 ms event
        // spacing, so events with bytes are sent during the transfer.
        const std::string& bytes = package_bytes(200'000);
        Rig rig(bytes, [&c](const ServerRequest&, const std::string& served) {
            ServerResponse response = ServerResponse::text(200, served);
            response.chunk_size = 10'000;
            response.chunk_delay = 30ms;
            if (c.stalls) {
                // The body stops after a quarter of the file, so this case can end only through
                // the cancel. If the cancel were ignored the test would hang, not pass by luck.
                response.pause_at = 50'000;
                response.pause = 10min;
            }
            return response;
        });
        bool cancelled = false;
        rig.shell.on_event = [&](const json::OrderedValue& event) {
            // Several events can match, so the flag limits the test to one cancel. It is also
            // checked afterwards, as a hook that never fired would prove nothing.
            if (!cancelled && c.cancel_on(event)) {
                cancelled = true;
                cancel_install(*rig.state, "telar");
            }
        };
        DownloadTimings timings = FAST;
        // Raised from 10 s to the length of the pause, so that the stall limit cannot end the
        // download before the cancel does.
        timings.stall_timeout = 10min;

        const Result<void> result = rig.install(options_with(timings));

        ASSERT_TRUE(cancelled);
        expect_clean_failure(rig, result, CANCELLED, "cancelled");
        EXPECT_TRUE(rig.calls().empty());
        EXPECT_EQ(rig.server.requests().empty(), !c.requested);
        const std::vector<std::string> phases = rig.phases();
        EXPECT_EQ(std::ranges::count(phases, "installing"), 0);
    }
}

TEST(InstallAppEndToEnd, ACancelBeforeTheInstallDoesNotCarryOver) {
    Rig rig(package_bytes(SMALL));
    // The request is dropped when no install of the application is running. If it were remembered,
    // the next install would end as cancelled at its first check.
    cancel_install(*rig.state, "telar");  // nothing runs yet: nothing to cancel

    const Result<void> result = rig.install();

    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(rig.phases().back(), "complete");
}

TEST(InstallAppEndToEnd, ACancelWhileTheInstallerRunsLetsItFinish) {
    const struct {
        int exit_code;
        std::optional<std::string> message;  // none: succeeds
    } cases[] = {{0, std::nullopt}, {1, INSTALLER_FAILED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exit_code);
        Rig rig(package_bytes(SMALL));
        rig.installer_exits(c.exit_code);
        rig.hold();
        BackgroundInstall install(rig);
        ASSERT_TRUE(rig.wait_started());
        cancel_install(*rig.state, "telar");
        // The cancel adds no event of its own at this point; the last phase stays "installing"
        // until the installer has ended.
        EXPECT_EQ(rig.phases().back(), "installing");

        const Result<void> result = install.finish();

        EXPECT_TRUE(fs::exists(rig.exe));  // the installer ran to its end
        EXPECT_EQ(rig.calls().size(), 1u);
        if (c.message) {
            // After a cancel, a failing installer keeps its own message, but the final phase is
            // "cancelled" rather than "error". With exit code 0 the cancel has no effect and the
            // install is recorded.
            expect_clean_failure(rig, result, *c.message, "cancelled");
        } else {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(rig.phases().back(), "complete");
            EXPECT_EQ(rig.records().back(), expected_record(rig, rig.package, "1.2.0"));
        }
    }
}

TEST(InstallAppEndToEnd, AFailedWriteOfTheRecordsKeepsTheNewRecordInMemory) {
    Rig rig(package_bytes(SMALL));
    const fs::path file = rig.state->data_dir / INSTALLATIONS_FILE;
    fs::remove(file);
    // A folder with something in it takes the place of the records file. The new file cannot be
    // moved over it, so the write fails at its last step.
    fs::create_directories(file / "in-the-way");

    const Result<void> result = rig.install();

    ASSERT_FALSE(result);
    const std::string message = "No se pudo sustituir el archivo de estado.";
    EXPECT_EQ(result.error().message, message);
    EXPECT_EQ(rig.phases(),
              (std::vector<std::string>{"downloading", "verifying", "installing", "error"}));
    EXPECT_EQ(rig.shell.events().back().payload, payload("error", 0, 0, message));
    // The installer has done its work, so the new record stays in memory although saving failed.
    // That is why expect_clean_failure, which demands unchanged records, does not fit here.
    EXPECT_EQ(rig.records(), (std::vector<Installation>{
                                 rig.seeded[0], expected_record(rig, rig.package, "1.2.0")}));
    EXPECT_EQ(rig.calls().size(), 1u);
    EXPECT_TRUE(rig.downloads_empty());
}

}  // namespace
}  // namespace halvoren
