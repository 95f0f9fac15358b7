/*
 * Runs both probes against scripted fakes and checks the answer together with what the probe
 * touched on the way: snapshots taken, paths made canonical, subkeys opened. The tables of cases
 * build a new fake for each case, so its counters and its list of opened keys start empty.
 * Rejected candidates mostly carry values that would pass if the probe accepted them, so a wrong
 * match changes the result. One test asks the system's own process list about a real helper
 * process, and the last one searches the default registry.
 */
#include "manager/probes.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_uninstall_registry.hpp"
#include "test_folder.hpp"
#include "test_helper_process.hpp"

namespace halvoren {
namespace {

using namespace std::literals;
using halvoren::testing::dword_value;
using halvoren::testing::entry;
using halvoren::testing::FakeEntry;
using halvoren::testing::FakeRegistry;
using halvoren::testing::HelperProcess;
using halvoren::testing::HKCU_32;
using halvoren::testing::HKCU_64;
using halvoren::testing::HKLM_32;
using halvoren::testing::HKLM_64;
using halvoren::testing::Slot;
using halvoren::testing::TestFolder;
using halvoren::testing::text_value;
using halvoren::testing::this_program;
using halvoren::testing::wait_until;
using halvoren::testing::Where;
using os::ProcessEntry;
using os::RegistryHive;
using os::RegistryType;
using os::RegistryValue;
using os::RegistryView;
using os::SubkeyError;

// A scripted process list: each path's canonical form is given (none when absent), and the
// snapshots taken are counted.
class FakeProcessList final : public os::ProcessList {
public:
    // The map is keyed by the path as a process or caller writes it, and its value is the
    // canonical form. A path left out of the map is one that cannot be made canonical. The
    // processes are handed out in the order given here.
    FakeProcessList(std::map<std::filesystem::path, std::filesystem::path> canonical,
                    std::vector<ProcessEntry> processes)
        : canonical_(std::move(canonical)), processes_(std::move(processes)) {}

    // The probe calls this from several threads at once when the list is long. That needs no lock
    // because the lookup only reads a const map, the result is a copy, and the one thing that
    // changes is an atomic counter.
    std::optional<std::filesystem::path> canonical_path(
        const std::filesystem::path& path) override {
        // Counted before the lookup, so a path without a canonical form adds to the total as well.
        ++canonical_calls;
        const auto found = canonical_.find(path);
        if (found == canonical_.end()) {
            return std::nullopt;
        }
        return found->second;
    }
    std::vector<ProcessEntry> running_processes() override {
        ++snapshots;
        return processes_;
    }

    // Atomic because the worker threads raise it at the same time; with a plain int, increments
    // could be lost and the exact count of 1001 checked below would not hold.
    std::atomic<int> canonical_calls{0};
    // Raised on the calling thread, before the probe starts its workers.
    std::atomic<int> snapshots{0};

private:
    // Const after construction, which is what lets the workers search it together.
    const std::map<std::filesystem::path, std::filesystem::path> canonical_;
    const std::vector<ProcessEntry> processes_;
};

// Each case gives the target a canonical form, so the probe gets past its first check and the
// answer depends on the processes alone.
TEST(IsExecutableRunning, ComparesCanonicalPathsNameByNameAndIgnoresProcessesWithoutOne) {
    struct Case {
        const char* name;
        std::map<std::filesystem::path, std::filesystem::path> canonical;
        std::vector<ProcessEntry> processes;
        bool expected;
    };
    const std::filesystem::path target = "/apps/Mapa/mapa";
    // In the case of the similar names, "/real/mapa2" has as many components as "/real/mapa" but
    // differs in the last, while "/real/mapa/x" has the target's components and one more. A
    // comparison by text prefix would accept both; the comparison by components accepts neither.
    // In the case with three processes, the first has no path and the second no entry in the map,
    // and the third still has to be reached.
    const Case cases[] = {
        {"another spelling of the same file",
         {{target, "/real/Mapa/mapa"}, {"/link/mapa", "/real/Mapa/mapa"}},
         {{7, "/link/mapa"}},
         true},
        {"processes without a path or a canonical one come first and do not stop the search",
         {{target, "/real/mapa"}, {"/link/mapa", "/real/mapa"}},
         {{1, std::nullopt}, {2, "/protected/mapa"}, {3, "/link/mapa"}},
         true},
        {"canonical paths differing in letter case are different files",
         {{target, "/real/Mapa/mapa"}, {"/other", "/real/mapa/mapa"}},
         {{7, "/other"}},
         false},
        {"a name that only begins like the target",
         {{target, "/real/mapa"}, {"/other", "/real/mapa2"}, {"/inner", "/real/mapa/x"}},
         {{7, "/other"}, {8, "/inner"}},
         false},
        {"nothing running at all", {{target, "/real/mapa"}}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessList processes(c.canonical, c.processes);
        EXPECT_EQ(is_executable_running(target, processes), c.expected);
        // One snapshot serves the whole search, and it is taken even when the list turns out
        // empty.
        EXPECT_EQ(processes.snapshots, 1);
    }
}

TEST(IsExecutableRunning, APathWithoutCanonicalFormIsNotRunningAndTakesNoSnapshot) {
    // The one process listed does have a canonical path, so the false result comes from the
    // target's lack of one and not from an empty list.
    FakeProcessList processes({{"/link/mapa", "/real/mapa"}}, {{7, "/link/mapa"}});
    EXPECT_FALSE(is_executable_running("/missing/mapa", processes));
    // The target is made canonical first, and failure there returns before the processes are
    // listed.
    EXPECT_EQ(processes.snapshots, 0);
}

// With 1000 items the probe wants 63 threads by its minimum of 16 items each, which its limit of 8
// and the machine's own thread count then lower. On a machine with a single hardware thread the
// same checks run without helpers.
TEST(IsExecutableRunning, LooksAtEveryProcessOfALongList) {
    // Enough processes for several threads; the match is the last one, or there is none.
    std::map<std::filesystem::path, std::filesystem::path> canonical = {{"/target", "/target"}};
    std::vector<ProcessEntry> processes;
    // Every path is its own canonical form and none equals "/target", so the first search has to
    // go through the whole list.
    for (std::uint32_t pid = 1; pid <= 1000; ++pid) {
        const std::string path = "/bin/p" + std::to_string(pid);
        canonical.emplace(path, path);
        processes.push_back({pid, path});
    }
    FakeProcessList without(canonical, processes);
    EXPECT_FALSE(is_executable_running("/target", without));
    // One call for the target and one for each of the 1000 processes. The exact sum shows that the
    // shared index hands out every item once, none skipped and none tried twice.
    EXPECT_EQ(without.canonical_calls, 1001);

    // The fake above holds its own copy of the list, so this addition reaches only the second one.
    // The call count is not checked there: a worker holding an earlier index may see the match
    // flagged before it tests its item, and the total can then fall short of 1002.
    processes.push_back({1001, "/target"});
    FakeProcessList with(canonical, processes);
    EXPECT_TRUE(is_executable_running("/target", with));
}

// A copy of this test program runs from one folder while an identical copy lies in another.
TEST(IsExecutableRunning, FindsTheRunningFileByAnyPathButNotACopyOfIt) {
    HelperProcess helper("wait");
    const std::filesystem::path running_folder = helper.shared() / "running";
    const std::filesystem::path idle_folder = helper.shared() / "idle";
    std::filesystem::create_directory(running_folder);
    std::filesystem::create_directory(idle_folder);
    const std::filesystem::path running = running_folder / "mapa.exe";
    std::filesystem::copy_file(this_program(), running);
    std::filesystem::copy_file(this_program(), idle_folder / "mapa.exe");
    // Started through a link where the system makes them (wine makes none).
    const std::filesystem::path link = helper.shared() / "link.exe";
    // When no link can be made the test goes on with the plain path and leaves out the check
    // through the link.
    const bool linked = testing::make_symlink(running, link);

    // The file already exists at this point, so a probe that merely looked for the file would
    // answer true.
    EXPECT_FALSE(is_executable_running(running));
    ASSERT_TRUE(helper.start(linked ? link : running, helper.shared().path()));
    // The checks below need the process to be up, so they wait for its report first.
    ASSERT_TRUE(helper.wait_for_report().has_value());

    EXPECT_TRUE(is_executable_running(running));
    if (linked) {
        EXPECT_TRUE(is_executable_running(link));
    }
    // This spelling passes through the other folder and back out, which is why that folder has to
    // exist on disk even for the positive check.
    EXPECT_TRUE(is_executable_running(idle_folder / ".." / "running" / "mapa.exe"));
    // Same bytes and same file name as the running program, but another folder, so its canonical
    // path differs in one component.
    EXPECT_FALSE(is_executable_running(idle_folder / "mapa.exe"));
    EXPECT_FALSE(is_executable_running(running_folder / "missing"));

    helper.end();
    // The process may stay in the system's list for a moment after it ends, so the answer is
    // awaited rather than checked once.
    EXPECT_TRUE(wait_until([&] { return !is_executable_running(running); }));
}

// The same code in both letter cases: digits, hyphens and braces are identical, so only a
// comparison that ignores the case of letters takes one for the other.
const std::string code = "{8F3A2C1D-4B5E-4F60-9A7B-0C1D2E3F4A5B}";
const std::string code_lower = "{8f3a2c1d-4b5e-4f60-9a7b-0c1d2e3f4a5b}";

TEST(FindRegistryVersion, FollowsTheProductCodeOrTheDisplayName) {
    struct Case {
        const char* name;
        std::optional<std::string> product_code;
        // Each pair puts one slot under a hive and view. A slot is an entry, or the error that
        // reading the name at its index gives.
        std::vector<std::pair<Where, Slot>> registry;
        std::optional<std::string> expected;
        // With a product code: the subkeys opened, in order.
        std::optional<std::vector<std::string>> opened;
    };
    // Its key name and version would both qualify, so nothing but the failure to open it can rule
    // it out.
    FakeEntry unopenable = entry(code, u"Mapa Vivo", u"5.0.0");
    unopenable.openable = false;
    // A nullptr argument leaves the value out, which makes room for the value of another type
    // added on the next line. The same is done for the two entries after this one.
    FakeEntry dword_version = entry("dword", u"Mapa Vivo", nullptr);
    dword_version.values.emplace("DisplayVersion", dword_value());
    FakeEntry multi_version = entry("multi", u"Mapa Vivo", nullptr);
    multi_version.values.emplace("DisplayVersion",
                                 text_value(u"2.4.0", RegistryType::multi_string));
    // Its DisplayName reads as "" and so cannot match, although its version 9.0.0 would count.
    FakeEntry dword_name = entry("dword-name", nullptr, u"9.0.0");
    dword_name.values.emplace("DisplayName", dword_value());

    // The key in square brackets is there because "[" (0x5B) and "{" (0x7B) differ by 0x20, the
    // same distance as between "A" and "a": folding case by that bit alone would accept it. The
    // UTF-8 forms of U+00C4 and U+00E4 are also 0x20 apart in their last byte. For the order of
    // keys, the registry lists the later key first, so a search in listing order would return the
    // wrong version. In `opened`, std::nullopt means not checked, while an empty vector demands
    // that no subkey was opened; an attempt that fails is listed too.
    const Case cases[] = {
        // With a product code: the key's name decides, ASCII letters in either case.
        {"code in upper case, key in lower case; DisplayName plays no part",
         code,
         {{HKCU_64, entry(code_lower, u"Otra cosa", u"1.2.3")}},
         "1.2.3",
         std::vector{code_lower}},
        {"keys that do not match are never opened, the app's name notwithstanding",
         code,
         {{HKCU_64, entry("Mapa Vivo", u"Mapa Vivo", u"9.9.9")},
          {HKCU_64, entry(code + "x", u"Mapa Vivo", u"8.8.8")},
          {HKCU_64, entry(code.substr(1), u"Mapa Vivo", u"7.7.7")},
          {HKCU_64, entry("[8f3a2c1d-4b5e-4f60-9a7b-0c1d2e3f4a5b]", u"Mapa Vivo", u"6.6.6")},
          {HKCU_64, entry(code, u"", u"1.0.0")}},
         "1.0.0",
         std::vector{code}},
        {"letters outside ASCII match exactly only",
         "{\u00C4BC}",
         {{HKCU_64, entry("{\u00E4bc}", nullptr, u"9.0.0")},
          {HKCU_64, entry("{\u00C4bc}", nullptr, u"1.0.0")}},
         "1.0.0",
         std::vector{"{\u00C4bc}"s}},
        {"an entry that cannot be opened is passed over",
         code,
         {{HKCU_64, unopenable}, {HKLM_32, entry(code_lower, nullptr, u"3.0.0")}},
         "3.0.0",
         std::vector{code, code_lower}},
        // Without one: DisplayName, exactly.
        {"DisplayName is the name",
         std::nullopt,
         {{HKLM_64, entry("x", u"Mapa Vivo", u"1.0.0")}},
         "1.0.0",
         std::nullopt},
        {"DisplayName is the maker's name and the name",
         std::nullopt,
         {{HKLM_64, entry("x", u"Halvoren Mapa Vivo", u"1.0.1")}},
         "1.0.1",
         std::nullopt},
        {"near misses of DisplayName",
         std::nullopt,
         {{HKCU_64, entry("a", u"mapa vivo", u"9.0.1")},
          {HKCU_64, entry("b", u"Mapa Vivo ", u"9.0.2")},
          {HKCU_64, entry("c", u" Mapa Vivo", u"9.0.3")},
          {HKCU_64, entry("d", u"Halvoren  Mapa Vivo", u"9.0.4")},
          {HKCU_64, entry("e", u"halvoren Mapa Vivo", u"9.0.5")},
          {HKCU_64, entry("f", u"HalvorenMapa Vivo", u"9.0.6")},
          {HKCU_64, entry("g", nullptr, u"9.0.7")},
          {HKCU_64, dword_name},
          {HKCU_64, entry("Mapa Vivo", u"Otra cosa", u"9.0.8")}},
         std::nullopt,
         std::nullopt},
        // DisplayVersion: trimmed, and only a Semantic Version counts.
        {"white space around the version",
         std::nullopt,
         {{HKCU_64, entry("x", u"Mapa Vivo", u" 2.4.0 ")}},
         "2.4.0",
         std::nullopt},
        {"Unicode white space around the version",
         std::nullopt,
         {{HKCU_64, entry("x", u"Mapa Vivo", u"\u00A0\u30002.4.0\t\u2029")}},
         "2.4.0",
         std::nullopt},
        {"versions that do not parse are skipped and the search goes on",
         std::nullopt,
         {{HKCU_64, entry("a", u"Mapa Vivo", u"2.4")},
          {HKCU_64, entry("b", u"Mapa Vivo", u"v2.4.0")},
          {HKCU_64, entry("c", u"Mapa Vivo", u"02.4.0")},
          {HKCU_64, entry("d", u"Mapa Vivo", u"")},
          {HKCU_64, entry("e", u"Mapa Vivo", u"2.5.0")}},
         "2.5.0",
         std::nullopt},
        {"the version text as read, not rewritten",
         std::nullopt,
         {{HKCU_64, entry("x", u"Mapa Vivo", u"1.0.0-rc.1+Build.007")}},
         "1.0.0-rc.1+Build.007",
         std::nullopt},
        {"an entry without DisplayVersion is passed over",
         std::nullopt,
         {{HKCU_64, entry("a", u"Mapa Vivo", nullptr)},
          {HKCU_64, entry("b", u"Mapa Vivo", u"1.5.0")}},
         "1.5.0",
         std::nullopt},
        {"a REG_DWORD version is missing, a one-string REG_MULTI_SZ one reads",
         std::nullopt,
         {{HKCU_64, dword_version}, {HKCU_64, multi_version}},
         "2.4.0",
         std::nullopt},
        {"an unreadable index is skipped",
         std::nullopt,
         {{HKCU_64, std::unexpected(SubkeyError::unreadable)},
          {HKCU_64, entry("x", u"Mapa Vivo", u"1.0.2")}},
         "1.0.2",
         std::nullopt},
        // The order of the keys.
        {"the user's entry before the machine's",
         code,
         {{HKLM_64, entry(code, nullptr, u"3.0.0")}, {HKCU_32, entry(code, nullptr, u"2.0.0")}},
         "2.0.0",
         std::vector{code}},
        {"the 64-bit view before the 32-bit one",
         std::nullopt,
         {{HKLM_32, entry("a", u"Mapa Vivo", u"4.0.0")},
          {HKLM_64, entry("b", u"Mapa Vivo", u"3.0.0")}},
         "3.0.0",
         std::nullopt},
        {"the user's 64-bit view first of all",
         std::nullopt,
         {{HKCU_32, entry("a", u"Mapa Vivo", u"2.0.0")},
          {HKCU_64, entry("b", u"Mapa Vivo", u"1.0.0")}},
         "1.0.0",
         std::nullopt},
        {"a matching entry in a later key wins over unusable ones in earlier keys",
         std::nullopt,
         {{HKCU_64, entry("a", u"Mapa Vivo", u"2.4")},
          {HKLM_32, entry("b", u"Mapa Vivo", u"4.1.0")}},
         "4.1.0",
         std::nullopt},
        {"no keys at all", code, {}, std::nullopt, std::vector<std::string>{}},
    };
    // One application serves all cases; its name matters only where the package has no product
    // code.
    Application app;
    app.name = "Mapa Vivo";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Package package;
        package.product_code = c.product_code;
        // Built anew for each case, so `opened` holds the subkeys of this search alone.
        FakeRegistry registry(c.registry);

        EXPECT_EQ(find_registry_version(app, package, registry), c.expected);
        if (c.opened) {
            EXPECT_EQ(registry.opened, *c.opened);
        }
    }
}

// Entry "a" is opened and fails on its name, "b" matches by name but "v1" is no Semantic Version,
// and "c" qualifies and ends the search. "d" would qualify too, yet is never opened.
TEST(FindRegistryVersion, WithoutAProductCodeEveryEntryIsOpenedUntilOneServes) {
    FakeRegistry registry({{HKCU_64, entry("a", u"Otra", u"1.0.0")},
                           {HKCU_64, entry("b", u"Mapa Vivo", u"v1")},
                           {HKLM_64, entry("c", u"Mapa Vivo", u"1.0.0")},
                           {HKLM_64, entry("d", u"Mapa Vivo", u"2.0.0")}});
    Application app;
    app.name = "Mapa Vivo";
    EXPECT_EQ(find_registry_version(app, Package{}, registry), "1.0.0");
    EXPECT_EQ(registry.opened, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(FindRegistryVersion, LinuxHasNoRegistryToFindAnythingIn) {
    Application app;
    app.name = "Mapa Vivo";
    // No registry is passed, so the default argument supplies the system's. A hive and view
    // without an uninstall key is passed over, and when all four are, the result is none.
    EXPECT_EQ(find_registry_version(app, Package{}), std::nullopt);
}

}  // namespace
}  // namespace halvoren
