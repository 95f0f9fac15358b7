/*
 * Runs setup_launcher with a fake shell, a temporary data folder and a fixed clock, then checks
 * which shell calls were made and in what order. Catalog caches are signed on the spot with a test
 * key whose public half goes into the configuration, so one that verifies and one that does not
 * can both be written to disk before setup starts. The last test needs no setup and compares the
 * updater settings as JSON text.
 */
#include "lib/setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/updater_settings.hpp"
#include "catalog/records.hpp"
#include "catalog/refresh.hpp"
#include "fake_desktop_shell.hpp"
#include "product_config.hpp"
#include "support/base64.hpp"
#include "test_folder.hpp"
#include "test_signer.hpp"
#include "tray/tray.hpp"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using testing::FakeDesktopShell;
using testing::TestFolder;
using testing::TestSigner;
using testing::write_test_file;
using Calls = std::vector<std::string>;

// The fixture's clock always answers this, and the cached catalog's times are counted back from
// it: generated two hours before, expired one hour before.
constexpr std::uint64_t NOW = 1767225600;  // 2026-01-01T00:00:00Z

// One signer for the whole run: the configured public key and the cache signature must come from
// the same pair, or the cache would not verify.
const TestSigner& release_signer() {
    static const TestSigner signer;
    return signer;
}

// catalog.signed.json holding a small catalog of `revision` signed by `signer`, expired since
// an hour ago: the cache is trusted all the same.
std::string cached_catalog(std::uint64_t revision, const TestSigner& signer = release_signer()) {
    const json::Value app = {
        {"id", "telar"},
        {"name", "Telar"},
        {"tagline", "Tejido."},
        {"description", "Pronto."},
        {"category", "tools"},
        {"icon", "/apps/telar.png"},
        {"accent", "#3366ff"},
        {"status", "coming_soon"},
        {"releases", json::Value::array()},
    };
    const json::Value catalog = {
        {"schemaVersion", 1},
        {"revision", revision},
        {"generatedAt", NOW - 7200},
        {"expiresAt", NOW - 3600},
        {"apps", json::Value::array({app})},
    };
    // The signature covers exactly these bytes, and the envelope carries the same bytes in Base64.
    // Serialising the catalog a second time for either use could break the match; the layout of
    // the envelope around them does not matter.
    const std::string bytes = *json::write_compact(catalog);
    return *json::write_pretty(
        envelope_to_json(Envelope{base64::encode(bytes), signer.signature_text(bytes)}));
}

// Records what the state looked like when setup registered it.
class RecordingShell : public FakeDesktopShell {
public:
    void register_state(std::shared_ptr<State> state) override {
        // Read before the pointer is passed on, since the move leaves `state` empty. A read after
        // setup would not show whether the cache was loaded before or after registration.
        trusted_at_registration = state->catalog_trusted.load();
        revision_at_registration = state->catalog.copy().revision;
        FakeDesktopShell::register_state(std::move(state));
    }

    // Both stay empty until register_state runs, so "never registered" differs from "registered
    // but not trusted".
    std::optional<bool> trusted_at_registration;
    std::optional<std::uint64_t> revision_at_registration;
};

class Setup : public ::testing::Test {
protected:
    // The product configuration with its release key replaced by the test signer's. The folder
    // callback captures the fixture, so the options must not outlive it.
    SetupOptions options() {
        LauncherConfig config = product_launcher_config();
        config.release_public_key = release_signer().public_key_text();
        return SetupOptions{
            .config = config,
            .services = Services{},
            .local_data_folder = [this] { return std::optional(folder.path()); },
            .clock =
                [] { return std::chrono::system_clock::time_point(std::chrono::seconds(NOW)); },
        };
    }

    // Must name the place where setup looks: the state's data folder is the given folder plus the
    // product identifier, which the first test confirms through data_dir.
    fs::path cache_file() const { return folder.path() / product::identifier / CATALOG_CACHE_FILE; }

    TestFolder folder;
    RecordingShell shell;
};

TEST_F(Setup, BuildsTheStateLoadsTheCacheThenCreatesTheTrayAndTheUpdater) {
    // Setup reads the cache while it runs, so the file has to be there beforehand.
    fs::create_directories(cache_file().parent_path());
    write_test_file(cache_file(), cached_catalog(42));

    const Result<void> result = setup_launcher(shell, options());

    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(shell.calls(), (Calls{"register_state", "create_tray", "register_updater"}));
    // The cache was current and trusted before anything could look the state up.
    EXPECT_EQ(shell.trusted_at_registration, true);
    // 42 is the revision given to the cached file, so the cache has replaced the built-in catalog.
    EXPECT_EQ(shell.revision_at_registration, 42u);

    const std::shared_ptr<State> state = shell.state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->data_dir, folder.path() / product::identifier);
    ASSERT_TRUE(shell.tray);
    const TraySpec expected_tray = launcher_tray_spec();
    EXPECT_EQ(shell.tray->id, expected_tray.id);
    EXPECT_EQ(shell.tray->tooltip, expected_tray.tooltip);
    EXPECT_EQ(shell.tray->menu.size(), expected_tray.menu.size());
    ASSERT_TRUE(shell.updater);
    EXPECT_EQ(shell.updater->pubkey, release_signer().public_key_text());
    // The double-brace parts are expected as literal text: setup does not fill them in.
    EXPECT_EQ(shell.updater->endpoints,
              std::vector<std::string>{std::string(product::API_BASE) +
                                       "/v1/desktop/launcher/{{target}}/{{arch}}/"
                                       "{{current_version}}.json"});
}

TEST_F(Setup, AnUnusableCacheLeavesTheBuiltInCatalogSilently) {
    const TestSigner stranger(7);
    // Three ways to be unusable: JSON cut off in the middle, a proper envelope signed with a key
    // other than the configured one, and JSON that parses but has an extra member and no real
    // signature.
    for (const std::string& text :
         {std::string("{\"payload\": "), cached_catalog(42, stranger),
          std::string("{\"payload\":\"e30=\",\"signature\":\"x\",\"extra\":1}")}) {
        SCOPED_TRACE(text.substr(0, 40));
        // Each text gets its own folder and shell, so neither a cache file nor a logged call
        // carries over to the next pass.
        TestFolder fresh;
        fs::create_directories(fresh.path() / product::identifier);
        write_test_file(fresh.path() / product::identifier / CATALOG_CACHE_FILE, text);
        SetupOptions started = options();
        started.local_data_folder = [&fresh] { return std::optional(fresh.path()); };
        RecordingShell recording;

        ASSERT_TRUE(setup_launcher(recording, started));
        // A bad cache is no failure: all three steps still run.
        EXPECT_EQ(recording.calls(), (Calls{"register_state", "create_tray", "register_updater"}));
        EXPECT_EQ(recording.trusted_at_registration, false);
        EXPECT_TRUE(recording.events().empty());
    }
}

TEST_F(Setup, TheFirstFailureEndsIt) {
    // An empty api_base keeps the product's address, and an empty error lets that shell step
    // succeed.
    struct Case {
        const char* name;
        std::optional<std::string> api_base;
        bool data_folder;
        std::optional<std::string> tray_error;
        std::optional<std::string> updater_error;
        const char* message;
        Calls calls;
    };
    // The first two fail while the state is being built, so the shell sees no call at all. In the
    // other two the failing step is itself in the list, because the fake logs a call before
    // refusing it, and nothing follows it.
    const Case cases[] = {
        {"plain http service",
         "http://api.halvoren.com",
         true,
         std::nullopt,
         std::nullopt,
         "Solo se permiten direcciones HTTPS sin credenciales.",
         {}},
        {"no data folder",
         std::nullopt,
         false,
         std::nullopt,
         std::nullopt,
         "No se encuentra el directorio de datos.",
         {}},
        {"tray",
         std::nullopt,
         true,
         "no tray here",
         std::nullopt,
         "no tray here",
         {"register_state", "create_tray"}},
        {"updater",
         std::nullopt,
         true,
         std::nullopt,
         "no updater here",
         "no updater here",
         {"register_state", "create_tray", "register_updater"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupOptions started = options();
        if (c.api_base) {
            started.config.api_base = *c.api_base;
        }
        if (!c.data_folder) {
            started.local_data_folder = [] { return std::optional<fs::path>(); };
        }
        // A new shell for each case, so its list of calls starts empty.
        FakeDesktopShell failing;
        failing.tray_error = c.tray_error;
        failing.updater_error = c.updater_error;

        const Result<void> result = setup_launcher(failing, started);

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(failing.calls(), c.calls);
    }
}

TEST(UpdaterSettings, ProductSettingsAsTheShellReceivesThem) {
    const UpdaterSettings settings =
        make_updater_settings("https://api.example.test", "UHVibGljS2V5");
    // The exact text is compared, so a change in member order or spacing fails as well. The key
    // passes through as given, and the path is joined straight onto the base address, which here
    // has no slash at its end.
    EXPECT_EQ(*json::write_compact(updater_settings_json(settings)),
              "{\"pubkey\":\"UHVibGljS2V5\",\"endpoints\":[\"https://api.example.test"
              "/v1/desktop/launcher/{{target}}/{{arch}}/{{current_version}}.json\"],"
              "\"requireSignedVersion\":true,\"windows\":{\"installMode\":\"passive\"}}");
}

}  // namespace
}  // namespace halvoren
