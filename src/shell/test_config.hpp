// Test builds only: a JSON file named by HALVOREN_TEST_CONFIG points the launcher's data folder
// and network at test values. The product build has no such file and no such variable.
#pragma once

#ifdef HALVOREN_TEST_HOOKS

#include <filesystem>
#include <optional>
#include <string>

#include "core/command_error.hpp"
#include "state/test_config_members.hpp"

namespace halvoren::shell {

inline constexpr const char* TEST_CONFIG_VARIABLE = "HALVOREN_TEST_CONFIG";

// The members shared with the headless driver's configuration, and the launcher's own.
struct TestConfig : TestConfigMembers {
    std::optional<std::filesystem::path> data_dir;  // stands for the local application data folder
    std::optional<std::string> extra_ca_pem;        // read from "extraCaFile"
};

// Members (all optional): dataDir, apiBase, catalogBase, releasePublicKey, extraCaFile,
// connectTo, recordOpener, installerProgram; anything else is an error. No variable: an empty
// configuration.
Result<TestConfig> read_test_config();

}  // namespace halvoren::shell

#endif
