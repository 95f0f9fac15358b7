// Test builds only: a JSON file named by HALVOREN_TEST_CONFIG points the launcher's data folder
// and network at test values. The product build has no such file and no such variable.
#pragma once

#ifdef HALVOREN_TEST_HOOKS

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/command_error.hpp"

namespace halvoren::shell {

inline constexpr const char* TEST_CONFIG_VARIABLE = "HALVOREN_TEST_CONFIG";

struct TestConfig {
    std::optional<std::filesystem::path> data_dir;  // stands for the local application data folder
    std::optional<std::string> api_base;
    std::optional<std::string> catalog_base;
    std::optional<std::string> release_public_key;
    std::optional<std::string> extra_ca_pem;  // read from "extraCaFile"
    std::vector<std::string> connect_to;
    bool record_opener = false;  // links are reported as the event "opened-url", not opened
    // Stands in for the system's Windows Installer program (installs and self-updates).
    std::optional<std::filesystem::path> installer_program;
};

// Members (all optional): dataDir, apiBase, catalogBase, releasePublicKey, extraCaFile,
// connectTo, recordOpener, installerProgram; anything else is an error. No variable: an empty
// configuration.
Result<TestConfig> read_test_config();

}  // namespace halvoren::shell

#endif
