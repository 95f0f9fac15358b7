// The application state: everything the native side keeps in memory for the whole run.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/command_error.hpp"
#include "net/http_client.hpp"
#include "os/credential_store.hpp"
#include "os/uninstall_registry.hpp"
#include "state/local_files.hpp"

namespace halvoren {

struct Catalog;  // catalog/records.hpp

// Set by cancel_install, read by the running download. Never goes back to false.
using CancelFlag = std::atomic<bool>;

// A value behind its own mutex. Callers copy out or replace what they need under the lock and
// never hold two of these at once. The value is held through a pointer so that the state can
// hold a type it does not know the members of (the catalog), made where that type is known.
template <class T>
class Guarded {
public:
    explicit Guarded(T value) : value_(std::make_shared<T>(std::move(value))) {}
    explicit Guarded(std::shared_ptr<T> value) : value_(std::move(value)) {}

    // Runs `use(value)` with the lock held and returns what it returns.
    template <class Use>
    decltype(auto) with(Use&& use) {
        std::lock_guard lock(mutex_);
        return std::forward<Use>(use)(*value_);
    }

    T copy() {
        std::lock_guard lock(mutex_);
        return *value_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<T> value_;  // never null
};

// The addresses and key the launcher works with: the product's own, or a test build's local
// stand-ins (see the headless driver).
struct LauncherConfig {
    std::string api_base;
    std::string catalog_base;
    std::string release_public_key;
#ifdef HALVOREN_TEST_HOOKS
    net::TestHooks network;
    // Stands in for the system's Windows Installer program.
    std::optional<std::filesystem::path> installer_program;
#endif
};

// The product's configuration.
LauncherConfig product_launcher_config();

// The operating-system services that commands reach through the state, so tests can record
// what would have been started or opened.
struct Services {
    std::function<bool(const std::string& url)> open_url;
    std::function<bool(const std::filesystem::path& program,
                       const std::filesystem::path& working_dir)>
        start_detached;
    // The programs Windows lists as installed; tests pass an in-memory one.
    os::UninstallRegistry* uninstall_registry = nullptr;
    // Where a remembered session is kept; tests pass a scripted one.
    os::CredentialStore* credential_store = nullptr;
};

// The system's services.
Services system_services();

// The cancel flag of each running install, by application id.
using Operations = std::unordered_map<std::string, std::shared_ptr<CancelFlag>>;

struct State {
    // Fixed after creation.
    std::filesystem::path data_dir;
    std::filesystem::path locks_dir;
    std::filesystem::path apps_dir;
    LauncherConfig config;
    Services services;
    std::shared_ptr<const net::HttpClient> http_client;

    Guarded<Settings> settings;
    Guarded<Catalog> catalog;
    std::atomic<bool> catalog_trusted{false};  // false to true once, never back
    Guarded<std::vector<Installation>> installations;
    Guarded<Operations> operations;
    Guarded<std::optional<std::string>> session;

    // Held by a catalog refresh while it checks its channel, compares revisions, writes
    // catalog.signed.json and replaces the catalog, so overlapping refreshes never step back a
    // revision, share the staging file or install another channel's catalog. Never held across a
    // network wait.
    std::mutex refresh_mutex;
};

// Where the per-user local application data folder is; tests point it at a folder of theirs.
using LocalDataFolder = std::function<std::optional<std::filesystem::path>()>;

// Builds the state: checks the two service addresses, resolves and creates the data, downloads,
// Applications and release-locks folders, loads settings.json and installations.json (falling
// back to defaults, writing nothing), takes `catalog` (the built-in one) as the current catalog
// and builds the HTTP client.
Result<std::shared_ptr<State>> init_state(const LauncherConfig& config, Services services,
                                          const LocalDataFolder& local_data_folder,
                                          std::shared_ptr<Catalog> catalog);

}  // namespace halvoren
