/*
 * Runs build_snapshot against a state rooted in a temporary folder and checks its results in up to
 * three places: the reply, the list held in memory and installations.json on disk. The fixture
 * starts from the built-in catalog, fixed settings and an empty registry; a test then replaces
 * what it needs, puts files where the paths point and calls snapshot(). That call is not a plain
 * read, since it drops and adds records and may write the file, so everything must be in place
 * before it and a second call starts from what the first one left. FileLook sorting is tested
 * alone from made-up status values, and the JSON text is compared with a literal and with a second
 * way of building it.
 */
#include "lib/snapshot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/builtin_catalog.hpp"
#include "fake_uninstall_registry.hpp"
#include "product_config.hpp"
#include "snapshot_value.hpp"
#include "support/path_text.hpp"
#include "test_environment.hpp"
#include "test_folder.hpp"

namespace halvoren {
namespace {

using testing::entry;
using testing::FakeRegistry;
using testing::HKCU_64;
using testing::HKLM_32;
using testing::read_test_file;
using testing::Slot;
using testing::TestFolder;
using testing::Where;
using testing::write_test_file;

namespace fs = std::filesystem;

// The present for tests that call snapshot(). The expiry test sets the catalog's limit relative to
// it, and the exact-text test relies on its being below 1,800,000,000.
constexpr std::uint64_t NOW = 1'750'000'000;
// One product code in two letter cases. Packages carry the first and some registry entries the
// second, so those cases pass only if the lookup ignores case; records keep the spelling of the
// package.
const std::string CODE = "{8F3A2C1D-4B5E-4F60-9A7B-0C1D2E3F4A5B}";
const std::string CODE_LOWER = "{8f3a2c1d-4b5e-4f60-9a7b-0c1d2e3f4a5b}";
// Must resolve to the place published_file() builds; change the two together, or the discovery
// tests put their file where nothing looks for it.
const std::string PUBLISHED = "$MANAGED/App/app.exe";

// The counter is shared with the caller, who can still read it after the clock itself is gone.
// Leave it null where the number of reads does not matter.
Clock fixed_clock(std::uint64_t seconds, std::shared_ptr<std::atomic<int>> reads = nullptr) {
    return [seconds, reads] {
        if (reads) {
            ++*reads;
        }
        return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    };
}

// The defaults describe a package without product code or native version, so a registry entry can
// match it by display name alone and its version is not translated to the release's. The uninstall
// program is set on purpose: a discovered record must not take it over.
Package package(std::string executable, std::string kind = "nsis",
                std::optional<std::string> product_code = std::nullopt,
                std::optional<std::string> native_version = std::nullopt) {
    return Package{.url = "https://updates.example.org/app.exe",
                   .sha256 = std::string(64, 'a'),
                   .signature = "sig",
                   .size = 10,
                   .kind = std::move(kind),
                   .executable = std::move(executable),
                   .product_code = std::move(product_code),
                   .uninstall_executable = "uninstall.exe",
                   .package_id = std::nullopt,
                   .native_version = std::move(native_version)};
}

// Holds one package under one platform key. A test that needs a second platform adds it to the
// packages afterwards.
Release release(std::string version, std::string channel, std::string platform, Package pkg) {
    return Release{.version = std::move(version),
                   .channel = std::move(channel),
                   .notes = "Notas",
                   .published_at = "2025-01-01T00:00:00Z",
                   .packages = {{std::move(platform), std::move(pkg)}}};
}

// Without releases the application is listed but cannot be discovered on disk, because
// find_installed stops when no release can be selected.
Application application(std::string id, std::string name, std::vector<Release> releases = {}) {
    return Application{.id = std::move(id),
                       .name = std::move(name),
                       .tagline = "Lema",
                       .description = "Descripción",
                       .category = "Utilidades",
                       .icon = "/apps/app.svg",
                       .accent = "#123456",
                       .web_url = std::nullopt,
                       .status = "published",
                       .releases = std::move(releases)};
}

// "Mapa Vivo", published for this platform at $MANAGED/App/app.exe.
Application mapa(Package pkg = package(PUBLISHED), std::string channel = "stable") {
    // The platform key is written out, so discovery works here only while platform_key() gives the
    // same text. The version 2.0.0 is what a matching native version is turned into.
    return application("mapa", "Mapa Vivo",
                       {release("2.0.0", std::move(channel), "windows-x86_64", std::move(pkg))});
}

Installation record(std::string app_id, const fs::path& executable,
                    std::optional<std::string> name = std::nullopt) {
    // Differs from a discovered record in the fields that tell them apart: managed is true and
    // installed_at is not 0, where find_installed writes false and 0. A test can therefore see
    // whether a record was kept or found anew.
    return Installation{.app_id = std::move(app_id),
                        .name = std::move(name),
                        .version = "1.0.0",
                        .executable = executable.string(),
                        .kind = "nsis",
                        .installed_at = 1'700'000'000,
                        .managed = true,
                        .uninstall_executable = "uninstall.exe",
                        .product_code = std::nullopt};
}

// Records compared in their JSON form, so a failure shows them as text.
json::Value as_json(const std::vector<Installation>& list) {
    // An array in list order, so a comparison also fails when the records are right but their
    // order is not.
    json::Value out = json::Value::array();
    for (const Installation& installation : list) {
        out.push_back(json::Value(installation_to_json(installation)));
    }
    return out;
}

std::vector<std::string> ids_of(const json::Value& list, const char* key) {
    std::vector<std::string> ids;
    for (const json::Value& item : list) {
        ids.push_back(item.at(key).get<std::string>());
    }
    return ids;
}

std::vector<std::string> app_ids(const json::Value& snapshot) {
    return ids_of(snapshot.at("catalog").at("apps"), "id");
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty: it would match at every
    // position and the loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

// Within this unnamed namespace the fixture hides the struct of the same name, which therefore has
// to be written halvoren::Snapshot.
class Snapshot : public ::testing::Test {
protected:
    void SetUp() override {
        LauncherConfig config = product_launcher_config();
        config.api_base = "https://api.example.org";
        config.catalog_base = "https://updates.example.org";
        Services services;
        // A registry that is present but has no entries: the probe runs and finds nothing. A null
        // pointer would skip the probe altogether.
        services.uninstall_registry = &no_entries;
        auto made = init_state(
            config, std::move(services), [this] { return std::optional(root.path()); },
            std::make_shared<Catalog>(builtin_catalog().value()));
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // state without checking it.
        ASSERT_TRUE(made) << made.error().message;
        state = std::move(*made);
        // Gives each setting a known value. The exact-text test spells these out again, from the
        // dark theme to device dev-1, so a change here needs one there.
        state->settings.with([](Settings& settings) {
            settings = Settings{"dark", "stable", true, false, std::nullopt, "dev-1"};
        });
    }

    // Each call does the whole work on the shared state: dropping, discovering, writing. Call it
    // once per expectation group and keep the result instead of calling it again for another look.
    Result<json::Value> snapshot() { return testing::snapshot_value(*state, fixed_clock(NOW)); }

    void set_catalog(std::vector<Application> apps) {
        // Replaces the applications alone; revision and expiry stay as the state had them. Tests
        // that depend on those set them separately.
        state->catalog.with([&](Catalog& catalog) { catalog.apps = std::move(apps); });
    }
    void set_installations(std::vector<Installation> list) {
        state->installations.with([&](auto& installations) { installations = std::move(list); });
    }
    void set_channel(std::string channel) {
        state->settings.with([&](Settings& settings) { settings.channel = std::move(channel); });
    }
    // The state keeps a bare pointer, so the registry must live until the last snapshot that uses
    // it. Loops with a registry per case set the new one before they call snapshot() again.
    void use_registry(os::UninstallRegistry& registry) {
        state->services.uninstall_registry = &registry;
    }

    // As the product joins a published path: the host's separator after the root, then the
    // published part as it is ("/" included).
    fs::path published_file() const {
        // Expected paths are compared as text, so the separators matter. On Windows this ends in
        // \App/app.exe, and joining with operator/ or normalizing could give another spelling of
        // the same file.
        fs::path::string_type text = state->apps_dir.native();
        text += fs::path::preferred_separator;
        text += path_from_utf8("App/app.exe").native();
        return fs::path(text);
    }
    fs::path installations_file() const { return state->data_dir / "installations.json"; }

    // installations.json as written, parsed.
    json::Value written_installations() const {
        // Reads the disk and not the state, which shows that the change was really written. ASSERT
        // cannot be used in a function that returns a value, so a parse failure is recorded and a
        // null value returned, which then fails the caller's comparison or lookup.
        auto parsed = json::parse(read_test_file(installations_file()));
        EXPECT_TRUE(parsed);
        return parsed ? *parsed : json::Value();
    }

    // The content is of no importance, since look_at_file examines the type of the file and does
    // not open it.
    static void make_file(const fs::path& file) {
        fs::create_directories(file.parent_path());
        write_test_file(file, "MZ");
    }

    // Members are destroyed in reverse order, so the state goes first, while the registry it
    // points to and the folder it works in still exist. Keep it last.
    TestFolder root;
    FakeRegistry no_entries{{}};
    std::shared_ptr<State> state;
};

// The first pass starts without a file and the second from "[ ]", which parses to the same empty
// list. Both must end in "[]", so the decision to write rests on the bytes and not on the meaning
// or on whether the list changed.
TEST_F(Snapshot, WritesInstallationsJsonWheneverItDoesNotHoldTheListEvenWithNothingInstalled) {
    ASSERT_FALSE(fs::exists(installations_file()));
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        const auto made = snapshot();
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(made->at("installations"), json::Value::array());
        EXPECT_EQ(read_test_file(installations_file()), "[]");
        // Written again although the list did not change: the file no longer holds its bytes.
        write_test_file(installations_file(), "[ ]");
    }
}

// Any write would open installations.json.next first, which a folder of that name makes fail.
TEST_F(Snapshot, RewritesInstallationsJsonOnlyWhenItsBytesChange) {
    make_file(root / "kept.exe");
    make_file(root / "dropped.exe");
    set_installations({record("kept", root / "kept.exe"), record("dropped", root / "dropped.exe")});
    ASSERT_TRUE(snapshot());
    const std::string written = read_test_file(installations_file());
    // From here on an attempt to write fails the call, so a successful snapshot proves that none
    // was made.
    fs::create_directory(state->data_dir / "installations.json.next");

    for (int call = 0; call < 2; ++call) {
        const auto made = snapshot();
        ASSERT_TRUE(made) << "no write was needed: " << made.error().message;
        EXPECT_EQ(read_test_file(installations_file()), written);
    }

    // Now a record has to be dropped, the list no longer matches the file, and the write runs into
    // the folder.
    fs::remove(root / "dropped.exe");
    const auto made = snapshot();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "No se puede escribir en el directorio del Launcher.");
    // The failed call had already dropped the record in memory, so the next one changes nothing in
    // the list. It still writes, because the file's bytes differ from the list, and so the disk
    // catches up.
    fs::remove(state->data_dir / "installations.json.next");
    ASSERT_TRUE(snapshot());
    EXPECT_EQ(ids_of(written_installations(), "appId"), std::vector<std::string>{"kept"});
}

TEST_F(Snapshot, DropsOnlyRecordsWhoseExecutableIsCertainlyGone) {
    const fs::path disk = root / "disk";
    make_file(disk / "file.exe");
    fs::create_directory(disk / "folder.exe");
    // The first failure ends the chain and leaves the link cases out as a group. Loop-a points to
    // loop-b and back, so following either never arrives at a file.
    const bool links = testing::make_symlink(disk / "nowhere.exe", disk / "dangling.exe") &&
                       testing::make_symlink(disk / "file.exe", disk / "link.exe") &&
                       testing::make_symlink(disk / "folder.exe", disk / "folder-link.exe") &&
                       testing::make_symlink(disk / "loop-b.exe", disk / "loop-a.exe") &&
                       testing::make_symlink(disk / "loop-a.exe", disk / "loop-b.exe");

    struct Case {
        const char* app_id;
        fs::path executable;
        bool kept;
    };
    // The path below file.exe is refused because a file stands where a folder is needed, which is
    // as final as a missing name. An empty path also leads nowhere, so a record without an
    // executable is dropped.
    std::vector<Case> cases = {
        {"file", disk / "file.exe", true},
        {"missing", disk / "missing.exe", false},
        {"folder", disk / "folder.exe", false},
        {"under-a-file", disk / "file.exe" / "inner.exe", false},
        {"empty", "", false},
    };
    // Cannot be examined (the name is too long to look up), which says nothing about the file:
    // the record stays. wine answers such a name as missing, where Windows reports a bad name.
    if (!testing::under_wine()) {
        // 300 characters exceed the 255 that common file systems allow for one name. The lookup
        // then fails with an error that is not among the three that count as gone.
        cases.push_back({"unexaminable", disk / std::string(300, 'x'), true});
    }
    // Only where the system makes symbolic links (wine makes none).
    if (links) {
        // The look follows links, so the verdict is that of the target: kept for a file, dropped
        // for a folder, for nothing and for a loop.
        cases.push_back({"dangling-link", disk / "dangling.exe", false});
        cases.push_back({"link-to-file", disk / "link.exe", true});
        cases.push_back({"link-to-folder", disk / "folder-link.exe", false});
        cases.push_back({"link-loop", disk / "loop-a.exe", false});
    }
    // Permissions bind everyone but root (and wine maps no permission bits).
#ifdef _WIN32
    const bool can_deny = false;
#else
    const bool can_deny = geteuid() != 0;
#endif
    if (can_deny) {
        // The file has to be created before its folder is closed. With no permission on the folder
        // even the type of app.exe cannot be read, so the answer is unknown and the record stays,
        // although the file does exist.
        make_file(disk / "locked" / "app.exe");
        cases.push_back({"no-access", disk / "locked" / "app.exe", true});
        fs::permissions(disk / "locked", fs::perms::none);
    }

    std::vector<Installation> records;
    std::vector<std::string> kept;
    for (const Case& c : cases) {
        records.push_back(record(c.app_id, c.executable));
        if (c.kept) {
            kept.push_back(c.app_id);
        }
    }
    set_installations(records);
    const auto made = snapshot();
    if (can_deny) {
        // Comes before the ASSERT below, which may leave the test at once; a folder left closed
        // could not be emptied when the test folder is removed.
        fs::permissions(disk / "locked", fs::perms::owner_all);
    }
    ASSERT_TRUE(made) << made.error().message;

    // The kept records stay exactly as they were, in their order.
    std::vector<Installation> expected;
    // Filtering the original records keeps their order and all their fields, so the comparison
    // also notices a kept record that was altered.
    for (const Installation& r : records) {
        if (std::ranges::find(kept, r.app_id) != kept.end()) {
            expected.push_back(r);
        }
    }
    // Memory, reply and file have to agree: the reply's list is a copy taken under the lock after
    // the write.
    EXPECT_EQ(as_json(state->installations.copy()), as_json(expected));
    EXPECT_EQ(ids_of(made->at("installations"), "appId"), kept);
    EXPECT_EQ(ids_of(written_installations(), "appId"), kept);
}

TEST(SnapshotFileLook, OnlyAnAnswerThatThePathLeadsNowhereCountsAsGone) {
    using fs::file_type;
    // Builds errors in the portable category. One row below uses the system category instead,
    // because std::filesystem may report either and the comparison with std::errc has to match
    // both.
    const auto generic = [](int code) { return std::error_code(code, std::generic_category()); };
    // The pairs show the order of the checks: a "leads nowhere" answer is recognized first, from
    // the type or the error, then any other error gives unknown, and the type decides last. With
    // type none, ENOENT thus gives gone and EACCES gives unknown.
    const struct {
        file_type type;
        std::error_code error;
        FileLook expected;
    } cases[] = {
        {file_type::regular, {}, FileLook::regular_file},
        {file_type::directory, {}, FileLook::gone},
        {file_type::fifo, {}, FileLook::gone},
        {file_type::character, {}, FileLook::gone},
        // Missing, as each library reports it.
        {file_type::not_found, generic(ENOENT), FileLook::gone},
        {file_type::not_found, {}, FileLook::gone},
        {file_type::not_found, generic(ENOTDIR), FileLook::gone},
        {file_type::none, generic(ENOENT), FileLook::gone},
        {file_type::none, std::error_code(ENOENT, std::system_category()), FileLook::gone},
        // A loop of links never leads to a file.
        {file_type::none, generic(ELOOP), FileLook::gone},
        // The rest leave it open.
        {file_type::none, generic(EACCES), FileLook::unknown},
        {file_type::none, generic(EPERM), FileLook::unknown},
        {file_type::none, generic(EIO), FileLook::unknown},
        {file_type::none, generic(ENOMEM), FileLook::unknown},
        {file_type::none, generic(ENAMETOOLONG), FileLook::unknown},
        {file_type::unknown, generic(EOVERFLOW), FileLook::unknown},
    };
    for (const auto& c : cases) {
        // The type is part of the trace because several rows share one error, such as ENOENT with
        // both not_found and none.
        SCOPED_TRACE(c.error.message() + " / type " + std::to_string(static_cast<int>(c.type)));
        EXPECT_EQ(classify_file_look(fs::file_status(c.type), c.error), c.expected);
    }
}

// A folder is told apart from nothing because the path then exists; discovery must still refuse
// it, as it asks for a regular file.
enum class AtPublishedPlace { file, folder, nothing };

TEST_F(Snapshot, DiscoversACatalogApplicationAtItsPublishedPlace) {
    struct Case {
        const char* name;
        std::string channel;
        Application app;
        AtPublishedPlace on_disk;
        std::vector<std::pair<Where, Slot>> registry;
        // None means that no record may appear at all.
        std::optional<Installation> expected;  // executable filled in below
    };
    const auto found = [](std::string kind, std::optional<std::string> version,
                          std::optional<std::string> product_code) {
        // What find_installed writes for a newly found application. It was not installed through
        // the launcher's records, so the time is 0, managed is false and the package's uninstall
        // program is left out.
        return Installation{.app_id = "mapa",
                            .name = "Mapa Vivo",
                            .version = std::move(version),
                            .executable = {},
                            .kind = std::move(kind),
                            .installed_at = 0,
                            .managed = false,
                            .uninstall_executable = std::nullopt,
                            .product_code = std::move(product_code)};
    };
    // In the product code case the entry's display name does not match, so the code alone leads to
    // it. The registry says 20.0.7, which equals the package's native version, so the record shows
    // the release's 2.0.0. In the case before it, 1.9.0 has no native version to be matched with
    // and is shown as it is. The later cases each break one step on the way: the file, the
    // channel, the platform or the path.
    const Case cases[] = {
        {"found, nothing in the registry",
         "stable",
         mapa(),
         AtPublishedPlace::file,
         {},
         found("nsis", std::nullopt, std::nullopt)},
        {"found, the registry names it with the maker's prefix",
         "stable",
         mapa(),
         AtPublishedPlace::file,
         {{HKCU_64, entry("x", u"Halvoren Mapa Vivo", u"1.9.0")}},
         found("nsis", "1.9.0", std::nullopt)},
        {"found, the registry shows the package's native version under the product code",
         "stable",
         mapa(package(PUBLISHED, "msi", CODE, "20.0.7")),
         AtPublishedPlace::file,
         {{HKLM_32, entry(CODE_LOWER, u"Otro nombre", u"20.0.7")}},
         found("msi", "2.0.0", CODE)},
        {"a beta release found on the beta channel",
         "beta",
         mapa(package(PUBLISHED), "beta"),
         AtPublishedPlace::file,
         {},
         found("nsis", std::nullopt, std::nullopt)},
        {"nothing at the published place",
         "stable",
         mapa(),
         AtPublishedPlace::nothing,
         {},
         std::nullopt},
        {"a folder at the published place",
         "stable",
         mapa(),
         AtPublishedPlace::folder,
         {},
         std::nullopt},
        {"only a beta release on the stable channel",
         "stable",
         mapa(package(PUBLISHED), "beta"),
         AtPublishedPlace::file,
         {},
         std::nullopt},
        {"no package for this platform",
         "stable",
         application("mapa", "Mapa Vivo",
                     {release("2.0.0", "stable", "linux-x86_64", package(PUBLISHED))}),
         AtPublishedPlace::file,
         {},
         std::nullopt},
        {"a published path that does not resolve",
         "stable",
         mapa(package("$HOME/App/app.exe")),
         AtPublishedPlace::file,
         {},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left. A file still standing there would make a "nothing"
        // case find it and would be in the way of the folder case.
        fs::remove_all(state->apps_dir / "App");
        if (c.on_disk == AtPublishedPlace::file) {
            make_file(published_file());
        } else if (c.on_disk == AtPublishedPlace::folder) {
            fs::create_directories(published_file());
        }
        FakeRegistry registry(c.registry);
        use_registry(registry);
        set_channel(c.channel);
        set_catalog({c.app});
        // An empty list to start from: a record in the result can only come from discovery.
        set_installations({});

        const auto made = snapshot();
        ASSERT_TRUE(made) << made.error().message;
        std::vector<Installation> expected;
        if (c.expected) {
            expected.push_back(*c.expected);
            expected.back().executable = path_to_utf8(published_file());
        }
        EXPECT_EQ(as_json(state->installations.copy()), as_json(expected));
        EXPECT_EQ(made->at("installations"), as_json(expected));
        EXPECT_EQ(written_installations(), as_json(expected));
    }
}

TEST_F(Snapshot, ARecordWhoseFileWasDeletedIsFoundAgainAtThePublishedPlace) {
    make_file(published_file());
    set_catalog({mapa()});
    // This old path is never created, so the record is dropped first. The index of first records
    // is built after that, which is why the application counts as new and gets a fresh record.
    // With the index built earlier, the stale entry would be taken for an existing record.
    set_installations({record("mapa", root / "old" / "app.exe", "Mapa Vivo antigua")});

    ASSERT_TRUE(snapshot());
    const std::vector<Installation> list = state->installations.copy();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].executable, path_to_utf8(published_file()));
    // The name comes from the catalog; nothing of the dropped record carries over.
    EXPECT_EQ(list[0].name, "Mapa Vivo");
    EXPECT_FALSE(list[0].managed);
    EXPECT_EQ(list[0].installed_at, 0u);
    EXPECT_EQ(list[0].uninstall_executable, std::nullopt);
}

TEST_F(Snapshot, RefreshesOnlyTheVersionOfTheFirstRecordFromTheRegistry) {
    struct Case {
        const char* name;
        Package package;
        bool published;  // the published executable exists
        std::vector<std::pair<Where, Slot>> registry;
        std::optional<std::string> version;
    };
    // Native version 20.0.7 stands for release 2.0.0. A registry version is replaced by the
    // release's only when it equals the native one.
    const Package msi = package(PUBLISHED, "msi", CODE, "20.0.7");
    // Traced for the msi package: 20.0.7 becomes 2.0.0, while 2.1.0-rc.1 stays. With 2.0.0 in one
    // place and 3.0.0 in another, the first one found wins. Where no usable version is found, the
    // record keeps its 1.0.0 instead of losing it. The entry named "Mapa" equals the name in the
    // record but not the catalog's "Mapa Vivo", which shows that the search goes by the catalog.
    const Case cases[] = {
        {"product code, the expected native version gives the release's",
         msi,
         true,
         {{HKCU_64, entry(CODE, nullptr, u"20.0.7")}},
         "2.0.0"},
        {"product code, another version is taken as it is",
         msi,
         true,
         {{HKCU_64, entry(CODE_LOWER, nullptr, u"2.1.0-rc.1")}},
         "2.1.0-rc.1"},
        {"product code, the first usable entry, a version of its own",
         msi,
         true,
         {{HKCU_64, entry(CODE, nullptr, u"2.0.0")}, {HKLM_32, entry(CODE, nullptr, u"3.0.0")}},
         "2.0.0"},
        {"display name, trimmed",
         package(PUBLISHED),
         true,
         {{HKCU_64, entry("x", u"Mapa Vivo", u" 1.5.0 ")}},
         "1.5.0"},
        {"display name of another application",
         package(PUBLISHED),
         true,
         {{HKCU_64, entry("x", u"Mapa", u"1.5.0")}},
         "1.0.0"},
        {"a registry version that does not parse",
         package(PUBLISHED),
         true,
         {{HKCU_64, entry("x", u"Mapa Vivo", u"1.5")}},
         "1.0.0"},
        {"no registry entry", package(PUBLISHED), true, {}, "1.0.0"},
        {"nothing at the published place: the registry is not asked",
         package(PUBLISHED),
         false,
         {{HKCU_64, entry("x", u"Mapa Vivo", u"1.5.0")}},
         "1.0.0"},
    };
    // Both records point elsewhere than the published place; neither moves there.
    make_file(root / "custom" / "mapa.exe");
    Installation first = record("mapa", root / "custom" / "mapa.exe", "Mapa");
    // The record has a product code even in the cases whose package has none. They still search by
    // display name, because the lookup is given the package and not the record.
    first.product_code = CODE;
    // Same application id, so it is not the first record for it. Its version 0.9.0 differs from
    // the others, and any refresh of it would show.
    Installation second = record("mapa", root / "custom" / "mapa.exe", "Mapa 2");
    second.version = "0.9.0";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state->apps_dir / "App");
        if (c.published) {
            make_file(published_file());
        }
        FakeRegistry registry(c.registry);
        use_registry(registry);
        set_catalog({mapa(c.package)});
        set_installations({first, second});

        const auto made = snapshot();
        ASSERT_TRUE(made) << made.error().message;
        // Starts from the whole original record, so a change to its path, name or product code
        // fails as well.
        Installation refreshed = first;
        refreshed.version = c.version;
        EXPECT_EQ(as_json(state->installations.copy()), as_json({refreshed, second}));
        EXPECT_EQ(made->at("installations")[0].at("version"), json::Value(*c.version));
        EXPECT_EQ(written_installations()[0].at("version"), json::Value(*c.version));
    }
}

TEST_F(Snapshot, AFailedWriteFailsTheCallAndKeepsTheChangesInMemory) {
    make_file(published_file());
    set_catalog({mapa()});
    // Dropping this record and finding the published application are the two changes that must
    // survive the failed write.
    set_installations({record("gone", root / "gone.exe")});
    // A folder with something in it stands where installations.json belongs, so the new file
    // cannot take its place. This fails at a later step than a blocked installations.json.next and
    // gives another message.
    fs::create_directories(installations_file() / "occupied");

    const auto made = snapshot();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "No se pudo sustituir el archivo de estado.");
    const std::vector<Installation> list = state->installations.copy();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].app_id, "mapa");

    // With the obstacle gone, the next call writes what memory has held since the failure.
    fs::remove_all(installations_file());
    ASSERT_TRUE(snapshot());
    EXPECT_EQ(ids_of(written_installations(), "appId"), std::vector<std::string>{"mapa"});
}

TEST_F(Snapshot, CatalogGetsThePinnedAndLocalOnlyEntriesButNoRetiredOnes) {
    const Catalog builtin = *builtin_catalog();
    const auto pinned = std::ranges::find(builtin.apps, product::PINNED_APP_ID, &Application::id);
    // The expectations below need a pinned entry in the built-in catalog; without one,
    // build_snapshot would add nothing and give no error.
    ASSERT_NE(pinned, builtin.apps.end());
    const std::string pinned_id(product::PINNED_APP_ID);
    // Needs at least two retired ids: one is used as listed and installed, the other as installed
    // only.
    const std::string retired_a(product::RETIRED_APP_IDS[0]);
    const std::string retired_b(product::RETIRED_APP_IDS[1]);
    // All records share this file, so none is dropped and the differences come from the catalog
    // rules alone.
    make_file(root / "app.exe");
    const fs::path exe = root / "app.exe";

    struct Case {
        const char* name;
        std::vector<Application> catalog;
        std::vector<Installation> installations;
        std::vector<std::string> apps;
    };
    // Pinned is added before the local-only entries, so an installed pinned application gets its
    // real entry and not a makeshift one. In the third case "nota" has two records and one entry,
    // since its id joins the listed ids the first time. Retired applications are removed last,
    // which catches retired_a from the catalog as well as retired_b, whose local-only entry had
    // just been added.
    const Case cases[] = {
        {"the pinned application from the built-in catalog, after the catalog's own",
         {application("telar", "Telar"), application("corrillo", "Corrillo")},
         {},
         {"telar", "corrillo", pinned_id}},
        {"the catalog's own pinned application stays where it is, once",
         {application(pinned_id, "Propia"), application("telar", "Telar")},
         {},
         {pinned_id, "telar"}},
        {"local-only entries follow, one per application, none for listed or pinned ones",
         {application("telar", "Telar")},
         {record("nota", exe, "Nota"), record("telar", exe), record("nota", exe, "Nota 2"),
          record("sin-nombre", exe), record(pinned_id, exe)},
         {"telar", pinned_id, "nota", "sin-nombre"}},
        {"retired applications go, listed or installed",
         {application(retired_a, "Antigua"), application("telar", "Telar")},
         {record(retired_b, exe, "Retirada"), record(retired_a, exe)},
         {"telar", pinned_id}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_catalog(c.catalog);
        set_installations(c.installations);
        // Taken before the call, to show afterwards that the additions and removals went into a
        // copy.
        const Catalog before = state->catalog.copy();

        const auto made = snapshot();
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(app_ids(*made), c.apps);
        // Installed applications are all reported, retired ones included.
        EXPECT_EQ(made->at("installations").size(), c.installations.size());
        // Only the reply is adjusted.
        EXPECT_EQ(state->catalog.copy(), before);
    }

    // The entries themselves.
    set_catalog({application("telar", "Telar")});
    set_installations({record("sin-nombre", exe)});
    const auto made = snapshot();
    ASSERT_TRUE(made);
    const json::Value& apps = made->at("catalog").at("apps");
    // The catalog's own entry, the pinned one and the local-only one, in that order.
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[1], json::Value(application_to_json(*pinned)));
    // Named by the application id when the record has no name; the rest of the entry is in the
    // exact text below.
    EXPECT_EQ(apps[2].at("name"), "sin-nombre");
}

TEST_F(Snapshot, CatalogExpiredOnlyWhenTrustedAndAtOrPastExpiry) {
    // Expiry includes its own second: with NOW as the limit the catalog is expired, with NOW + 1
    // it is not. An untrusted catalog is not reported as expired even when its time has passed.
    const struct {
        bool trusted;
        std::uint64_t expires_at;
        bool expired;
    } cases[] = {
        // Untrusted first: the flag never goes back.
        {false, 0, false}, {false, NOW - 1, false}, {true, NOW + 1, false},
        {true, NOW, true}, {true, NOW - 1, true},   {true, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.trusted) + " " + std::to_string(c.expires_at));
        state->catalog.with([&](Catalog& catalog) { catalog.expires_at = c.expires_at; });
        state->catalog_trusted.store(c.trusted);
        // A new counter for each row, so the number belongs to one call.
        const auto reads = std::make_shared<std::atomic<int>>(0);

        const auto made = testing::snapshot_value(*state, fixed_clock(NOW, reads));
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(made->at("catalogTrusted"), c.trusted);
        EXPECT_EQ(made->at("catalogExpired"), c.expired);
        EXPECT_EQ(made->at("catalog").at("expiresAt"), c.expires_at);
        // The clock is only read for a trusted catalog.
        EXPECT_EQ(*reads, c.trusted ? 1 : 0);
    }
}

TEST_F(Snapshot, ReportsTheCurrentSettingsWithANullCompanyWhenNoneIsChosen) {
    const std::optional<std::uint64_t> companies[] = {std::nullopt, 42};
    for (const auto& company : companies) {
        // Differs from the SetUp values in theme, channel, both switches and device, so a reply
        // made from older settings would be noticed.
        const Settings settings{"light", "beta", false, true, company, "dev-2"};
        state->settings.with([&](Settings& current) { current = settings; });
        const auto made = snapshot();
        ASSERT_TRUE(made);
        EXPECT_EQ(made->at("settings"), json::Value(settings_to_json(settings)));
        // The member has to be present with a null value; leaving it out would fail the lookup.
        EXPECT_EQ(made->at("settings").at("companyId"),
                  company ? json::Value(*company) : json::Value(nullptr));
    }
}

// The registry is probed with the installations locked and the settings and catalog free.
TEST_F(Snapshot, ProbesTheRegistryHoldingOnlyTheInstallationsLock) {
    class WatchedRegistry final : public os::UninstallRegistry {
    public:
        WatchedRegistry(os::UninstallRegistry& inner, std::function<void()> first_use)
            : inner_(inner), first_use_(std::move(first_use)) {}
        std::unique_ptr<os::RegistryKey> open_uninstall_key(os::RegistryHive hive,
                                                            os::RegistryView view) override {
            if (first_use_) {
                // Emptied before it is called, so the callback runs for the first key only,
                // however many hives and views the probe opens.
                std::exchange(first_use_, nullptr)();
            }
            return inner_.open_uninstall_key(hive, view);
        }

    private:
        os::UninstallRegistry& inner_;
        std::function<void()> first_use_;
    };

    make_file(published_file());
    set_catalog({mapa()});
    bool others_free = false;
    // Declared outside the callback because a future from std::async waits for its task when
    // destroyed. Inside it, waiting_for_list would wait for the installations lock that the
    // snapshot holds around the callback, and neither could go on.
    std::future<void> others;
    std::future<std::vector<Installation>> waiting_for_list;
    WatchedRegistry registry(no_entries, [&] {
        // On another thread, so that a lock still held by the snapshot shows up as a timeout here
        // and not as this thread waiting for itself.
        others = std::async(std::launch::async, [&] {
            state->settings.copy();
            state->catalog.copy();
        });
        // The limit only keeps a faulty build from hanging.
        others_free = others.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // Gets the list only once the snapshot lets go of it, with the new record in it.
        waiting_for_list =
            std::async(std::launch::async, [&] { return state->installations.copy(); });
    });
    use_registry(registry);

    ASSERT_TRUE(snapshot());
    EXPECT_TRUE(others_free);
    // The future is valid only if the callback ran, which proves that the registry was probed at
    // all.
    ASSERT_TRUE(waiting_for_list.valid());
    // The list was empty before the call. One record means the copy had to wait until discovery
    // was over; with the lock released during the probe it could have been empty.
    EXPECT_EQ(waiting_for_list.get().size(), 1u);
}

// A small Snapshot written out whole: members of every object in byte order of their keys.
TEST_F(Snapshot, WritesTheExactTextOfASmallSnapshot) {
    const fs::path exe = root / "nota.exe";
    make_file(exe);
    // Its file is not created, so it is listed but not installed. The expected text has no entry
    // besides this one and "nota", which holds only while this id is the pinned one; otherwise the
    // built-in entry would be added.
    Application ostrana = application(
        "ostrana", "Ostrana",
        {release("1.2.0", "stable", "windows-x86_64", package("$MANAGED/Ostrana/ostrana.exe"))});
    ostrana.web_url = "https://halvoren.com/dashboard";
    state->catalog.with([&](Catalog& catalog) {
        // Replaces the catalog as a whole, since revision and times appear in the text too. The
        // expiry 1,800,000,000 is later than NOW, so the trusted catalog is reported as not
        // expired.
        catalog = Catalog{.schema_version = 1,
                          .revision = 7,
                          .generated_at = 1'700'000'000,
                          .expires_at = 1'800'000'000,
                          .apps = {ostrana}};
    });
    state->catalog_trusted.store(true);
    // Not in the catalog, so the text shows it twice: as a local-only entry among the applications
    // and as a record among the installations.
    Installation nota = record("nota", exe, "Nota");
    nota.kind = "msi";
    nota.uninstall_executable = std::nullopt;
    nota.product_code = CODE;
    set_installations({nota});

    const auto made = snapshot();
    ASSERT_TRUE(made) << made.error().message;
    // The parts between @ signs depend on the run or are long, and are filled in below.
    std::string expected =
        R"({"apiUrl":"https://api.example.org","catalog":{"apps":[{"accent":"#123456",)"
        R"("category":"Utilidades","description":"Descripción","icon":"/apps/app.svg",)"
        R"("id":"ostrana","name":"Ostrana","releases":[{"channel":"stable","notes":"Notas",)"
        R"("packages":{"windows-x86_64":{"executable":"$MANAGED/Ostrana/ostrana.exe",)"
        R"("kind":"nsis","nativeVersion":null,"packageId":null,"productCode":null,)"
        R"("sha256":"@SHA@","signature":"sig","size":10,"uninstallExecutable":"uninstall.exe",)"
        R"("url":"https://updates.example.org/app.exe"}},"publishedAt":"2025-01-01T00:00:00Z",)"
        R"("version":"1.2.0"}],"status":"published","tagline":"Lema",)"
        R"("webUrl":"https://halvoren.com/dashboard"},{"accent":"#3b83f6",)"
        R"("category":"Instaladas","description":"Esta aplicación sigue disponible localmente )"
        R"(aunque ya no figure en el catálogo remoto.","icon":"/brand/mark.svg","id":"nota",)"
        R"("name":"Nota","releases":[],"status":"coming_soon",)"
        R"("tagline":"Instalada en este equipo.","webUrl":null}],"expiresAt":1800000000,)"
        R"("generatedAt":1700000000,"revision":7,"schemaVersion":1},"catalogExpired":false,)"
        R"("catalogTrusted":true,"installations":[{"appId":"nota","executable":"@EXE@",)"
        R"("installedAt":1700000000,"kind":"msi","managed":true,"name":"Nota",)"
        R"("productCode":"{8F3A2C1D-4B5E-4F60-9A7B-0C1D2E3F4A5B}","uninstallExecutable":null,)"
        R"("version":"1.0.0"}],"platform":"windows-x86_64","releaseSigningConfigured":true,)"
        R"("releasesUrl":"https://updates.example.org","selfUpdateConfigured":true,)"
        R"("settings":{"channel":"stable","checkOnStartup":true,"closeToTray":false,)"
        R"("companyId":null,"deviceId":"dev-1","theme":"dark"},"version":"@VERSION@"})";
    replace_all(expected, "@SHA@", std::string(64, 'a'));
    // As JSON writes the text (a Windows path's "\\" escaped).
    const std::string exe_json = *json::write_compact(json::Value(path_to_utf8(exe)));
    // The written form includes its quotes, which the literal already has. Dropping the first and
    // last character leaves the escaped text: "/t/nota.exe" with quotes has 13 characters, and 11
    // are taken from position 1.
    replace_all(expected, "@EXE@", exe_json.substr(1, exe_json.size() - 2));
    replace_all(expected, "@VERSION@", product::version);
    EXPECT_EQ(json::write_compact(*made), expected);
    // The reply form the dispatcher hands to the shell keeps that order.
    EXPECT_EQ(json::write_compact(json::OrderedValue(*made)), expected);
}

// The reply as it used to be made: a tree of sorted values built from the records' ordered
// values, then written out.
std::optional<std::string> reply_through_a_value_tree(const halvoren::Snapshot& made) {
    json::Value installations = json::Value::array();
    for (const Installation& installation : made.installations) {
        installations.push_back(json::Value(installation_to_json(installation)));
    }
    // The order of these assignments does not affect the text, because the object sorts its keys.
    // A member added to snapshot_json_text has to be added here as well, or the comparison fails.
    json::Value snapshot = json::Value::object();
    snapshot["catalog"] = json::Value(catalog_to_json(made.catalog));
    snapshot["installations"] = std::move(installations);
    snapshot["settings"] = json::Value(settings_to_json(made.settings));
    snapshot["platform"] = made.platform;
    snapshot["version"] = made.version;
    snapshot["catalogTrusted"] = made.catalog_trusted;
    snapshot["catalogExpired"] = made.catalog_expired;
    snapshot["releaseSigningConfigured"] = true;
    snapshot["selfUpdateConfigured"] = true;
    snapshot["apiUrl"] = made.api_url;
    snapshot["releasesUrl"] = made.releases_url;
    return json::write_compact(json::OrderedValue(snapshot));
}

TEST_F(Snapshot, TheReplyTextIsWhatTheValueTreeGave) {
    const fs::path exe = root / "nota.exe";
    make_file(exe);
    make_file(published_file());
    // Covers what a JSON writer must escape (quotes, backslash, line feed, tab, a control
    // character) and UTF-8 sequences of two and four bytes that must pass unharmed. The spaces
    // after the hex escapes matter: C++ would read following hex digits as part of the escape.
    Application odd =
        application("rara", "Rara \"comillas\" \\ barra\n\t\x01 \xc3\xb1 \xf0\x9f\x98\x80");
    odd.web_url = "https://halvoren.com/rara";
    Release two_platforms = release("1.0.0", "stable", "linux-x86_64", package("/opt/rara"));
    two_platforms.packages.emplace("windows-x86_64",
                                   package(PUBLISHED, "msi", CODE, std::string("20.0.7")));
    odd.releases = {two_platforms,
                    release("2.0.0-beta.1", "beta", "windows-x86_64", package(PUBLISHED))};
    // The two records take the optional members both ways: here name, version, uninstall program
    // and product code are all absent, while the next one has them all.
    Installation bare = record("nota", exe);
    bare.version = std::nullopt;
    bare.uninstall_executable = std::nullopt;
    Installation full = record("rara", exe, "Rara");
    full.product_code = CODE;

    // The largest 64-bit company id checks that the number is written as unsigned and without
    // passing through a floating-point value.
    const struct {
        const char* name;
        std::vector<Application> catalog;
        std::vector<Installation> installations;
        bool trusted;
        std::optional<std::uint64_t> company;
        std::string channel;
    } cases[] = {
        {"nothing at all", {}, {}, false, std::nullopt, "stable"},
        {"the built-in catalog, untrusted", builtin_catalog()->apps, {}, false, 7, "stable"},
        {"escapes, two releases, two platforms, trusted",
         {odd, mapa()},
         {bare, full},
         true,
         std::nullopt,
         "beta"},
        {"local-only entries only", {}, {bare, full}, true, UINT64_MAX, "stable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_catalog(c.catalog);
        set_installations(c.installations);
        state->catalog_trusted.store(c.trusted);
        state->settings.with([&](Settings& settings) {
            settings.company_id = c.company;
            settings.channel = c.channel;
        });
        // Called directly, since both writers need the records themselves and must work from the
        // same ones.
        const auto made = build_snapshot(*state, fixed_clock(NOW));
        ASSERT_TRUE(made) << made.error().message;
        const std::optional<std::string> text = snapshot_json_text(*made);
        // Without this check two failures would compare as equal, none against none, and the case
        // would pass.
        ASSERT_TRUE(text);
        EXPECT_EQ(text, reply_through_a_value_tree(*made));
    }

    // A text that is not UTF-8 cannot be written, as before.
    Installation broken = bare;
    // The byte 0xFF occurs nowhere in valid UTF-8.
    broken.name = "\xff";
    set_installations({});
    auto made = build_snapshot(*state, fixed_clock(NOW));
    ASSERT_TRUE(made);
    // Put into the finished snapshot and not into the state, so that the build and its write of
    // installations.json are not involved and the failure belongs to the two writers alone.
    made->installations = {broken};
    EXPECT_EQ(snapshot_json_text(*made), std::nullopt);
    EXPECT_EQ(reply_through_a_value_tree(*made), std::nullopt);
}

}  // namespace
}  // namespace halvoren
