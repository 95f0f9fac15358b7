#include "manager/probes.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/ascii.hpp"
#include "support/semver.hpp"
#include "support/utf8.hpp"

namespace halvoren {
namespace {

// At most this many threads, each given at least this many items: making a path canonical is one
// or two system calls, so a few threads suffice and tiny lists stay on the calling thread.
constexpr std::size_t MOST_THREADS = 8;
constexpr std::size_t LEAST_ITEMS_PER_THREAD = 16;

// Whether `test` holds for some item, trying the items on several threads at once. Every thread
// stops once one has found an item; the call returns when all have stopped.
template <class Item, class Test>
bool any_of_parallel(std::span<const Item> items, const Test& test) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> found{false};
    const auto work = [&] {
        for (std::size_t i = next++; i < items.size() && !found.load(); i = next++) {
            if (test(items[i])) {
                found.store(true);
            }
        }
    };
    const std::size_t wanted =
        std::min({MOST_THREADS, std::size_t{std::max(1U, std::thread::hardware_concurrency())},
                  (items.size() + LEAST_ITEMS_PER_THREAD - 1) / LEAST_ITEMS_PER_THREAD});
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < wanted; ++i) {
        // A thread the system refuses only means fewer helpers; this thread works in any case.
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    helpers.clear();
    return found.load();
}

// Both paths canonical: equal when every component (root name, root, each name) is the same
// bytes, letter case included. The "\\?\" prefix of Windows comes apart into more components
// than a drive path, but both sides come from the same call, so the comparison stays exact.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const std::filesystem::path& x, const std::filesystem::path& y) {
                          return x.native() == y.native();
                      });
}

// The search order: the user's entries before the machine's, 64-bit view before 32-bit.
constexpr std::array<std::pair<os::RegistryHive, os::RegistryView>, 4> UNINSTALL_KEYS = {{
    {os::RegistryHive::current_user, os::RegistryView::bits_64},
    {os::RegistryHive::current_user, os::RegistryView::bits_32},
    {os::RegistryHive::local_machine, os::RegistryView::bits_64},
    {os::RegistryHive::local_machine, os::RegistryView::bits_32},
}};

// Installers of the maker's programs may put the maker's name before the application's.
constexpr std::string_view MAKER_PREFIX = "Halvoren ";

bool display_name_matches(std::string_view display_name, std::string_view app_name) {
    return display_name == app_name || (display_name.starts_with(MAKER_PREFIX) &&
                                        display_name.substr(MAKER_PREFIX.size()) == app_name);
}

}  // namespace

bool is_executable_running(const std::filesystem::path& executable, os::ProcessList& processes) {
    const std::optional<std::filesystem::path> target = processes.canonical_path(executable);
    if (!target) {
        return false;
    }
    const std::vector<os::ProcessEntry> running = processes.running_processes();
    return any_of_parallel(std::span(running), [&](const os::ProcessEntry& process) {
        if (!process.executable) {
            return false;
        }
        const std::optional<std::filesystem::path> path =
            processes.canonical_path(*process.executable);
        return path && same_components(*path, *target);
    });
}

bool is_executable_running(const std::filesystem::path& executable) {
    os::SystemProcessList processes;
    return is_executable_running(executable, processes);
}

std::optional<std::string> find_registry_version(const Application& app, const Package& package,
                                                 os::UninstallRegistry& registry) {
    for (const auto& [hive, view] : UNINSTALL_KEYS) {
        const std::unique_ptr<os::RegistryKey> uninstall = registry.open_uninstall_key(hive, view);
        if (!uninstall) {
            continue;
        }
        for (std::uint32_t index = 0;; ++index) {
            const std::expected<std::string, os::SubkeyError> name = uninstall->subkey_name(index);
            if (!name) {
                if (name.error() == os::SubkeyError::no_more) {
                    break;
                }
                continue;
            }
            // A product code decides by the key's name alone, before the key is opened. Product
            // codes are GUIDs, written in either case.
            if (package.product_code && !ascii::equal_ignoring_case(*name, *package.product_code)) {
                continue;
            }
            const std::unique_ptr<os::RegistryKey> entry = uninstall->open_subkey(*name);
            if (!entry) {
                continue;
            }
            if (!package.product_code) {
                // DisplayName: REG_SZ, the name the system's list of programs shows; missing
                // (or of a non-text type) reads as "".
                const std::string display_name =
                    os::registry_text(entry->read_value("DisplayName")).value_or("");
                if (!display_name_matches(display_name, app.name)) {
                    continue;
                }
            }
            // DisplayVersion: REG_SZ, free text that installers fill as they please; only a
            // Semantic Version counts.
            const std::optional<std::string> version =
                os::registry_text(entry->read_value("DisplayVersion"));
            if (!version) {
                continue;
            }
            const std::string_view trimmed = utf8::trim_white_space(*version);
            if (parse_version(trimmed)) {
                return std::string(trimmed);
            }
        }
    }
    return std::nullopt;
}

}  // namespace halvoren
