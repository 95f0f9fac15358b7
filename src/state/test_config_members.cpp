/*
 * Collects configuration members from JSON one key at a time, then lays them over a LauncherConfig
 * in a separate step. The reader's result has three outcomes, so a caller can tell a stored key
 * from a foreign one and from a bad value. Nothing reaches the LauncherConfig until
 * apply_test_config_members is called.
 */
#include "state/test_config_members.hpp"

#ifdef HALVOREN_TEST_HOOKS

#include <utility>

#include "support/path_text.hpp"

namespace halvoren {

std::expected<bool, std::string> read_test_config_member(TestConfigMembers& members,
                                                         std::string_view key,
                                                         const json::Value& value) {
    // The five text members share one check. The last branch below takes whatever is left, so a
    // key added here needs its own branch or it would be stored as the installer program.
    if (key == "apiBase" || key == "catalogBase" || key == "releasePublicKey" ||
        key == "extraCaFile" || key == "installerProgram") {
        std::optional<std::string> text = json::as_string(value);
        if (!text || text->empty()) {
            return std::unexpected("a non-empty string");
        }
        if (key == "apiBase") {
            members.api_base = std::move(*text);
        } else if (key == "catalogBase") {
            members.catalog_base = std::move(*text);
        } else if (key == "releasePublicKey") {
            members.release_public_key = std::move(*text);
        } else if (key == "extraCaFile") {
            // Converted explicitly because a path built from a narrow string would be read in the
            // native encoding on Windows, not as UTF-8.
            members.extra_ca_file = path_from_utf8(*text);
        } else {
            members.installer_program = path_from_utf8(*text);
        }
        return true;
    }
    if (key == "connectTo") {
        constexpr std::string_view expected = "a list of \"HOST:PORT:ADDR:PORT\" strings";
        if (!value.is_array()) {
            return std::unexpected(std::string(expected));
        }
        // Entries are appended, so those before a bad item stay in `members` when the error is
        // returned. An empty list is accepted.
        for (const json::Value& item : value) {
            std::optional<std::string> entry = json::as_string(item);
            if (!entry) {
                return std::unexpected(std::string(expected));
            }
            members.connect_to.push_back(std::move(*entry));
        }
        return true;
    }
    if (key == "recordOpener") {
        const std::optional<bool> flag = json::as_bool(value);
        if (!flag) {
            return std::unexpected("true or false");
        }
        members.record_opener = *flag;
        return true;
    }
    return false;
}

void apply_test_config_members(const TestConfigMembers& members, LauncherConfig& config) {
    if (members.api_base) {
        config.api_base = *members.api_base;
    }
    if (members.catalog_base) {
        config.catalog_base = *members.catalog_base;
    }
    if (members.release_public_key) {
        config.release_public_key = *members.release_public_key;
    }
    // Unlike the three above, these two are assigned even when they were not given, replacing what
    // `config` held with an empty list or no program.
    config.network.connect_to = members.connect_to;
    config.installer_program = members.installer_program;
}

}  // namespace halvoren

#endif
