// Test builds only: the members that the launcher's test configuration file and the headless
// driver's configuration file have in common, read and applied the same way for both. Each
// program reads its own further members around them.
#pragma once

#ifdef HALVOREN_TEST_HOOKS

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/state.hpp"
#include "support/json.hpp"

namespace halvoren {

struct TestConfigMembers {
    std::optional<std::string> api_base;                 // "apiBase"
    std::optional<std::string> catalog_base;             // "catalogBase"
    std::optional<std::string> release_public_key;       // "releasePublicKey"
    std::optional<std::filesystem::path> extra_ca_file;  // "extraCaFile": a PEM file to trust
    std::vector<std::string> connect_to;                 // "connectTo": "HOST:PORT:ADDR:PORT" texts
    // "installerProgram": stands in for the system's Windows Installer program.
    std::optional<std::filesystem::path> installer_program;
    bool record_opener = false;  // "recordOpener": links are reported as "opened-url", not opened
};

// Reads `value` into `members` when `key` names one of them. True when it did; false when `key`
// is none of them, for the caller's own members; for a value of the wrong kind, what it must be
// ("a non-empty string", "true or false", ...).
std::expected<bool, std::string> read_test_config_member(TestConfigMembers& members,
                                                         std::string_view key,
                                                         const json::Value& value);

// Puts the members that were given over the product's values; the extra CA file is left to the
// caller, which reads it.
void apply_test_config_members(const TestConfigMembers& members, LauncherConfig& config);

}  // namespace halvoren

#endif
