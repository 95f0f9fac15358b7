/*
 * Loads test settings from the JSON file that an environment variable names. read_test_config
 * reads and parses the text, then hands the root to parse, which takes the members one at a time
 * and stops at the first bad one. A failure therefore returns a message and no partly filled
 * configuration.
 */
#include "shell/test_config.hpp"

#ifdef HALVOREN_TEST_HOOKS

#include <cstdlib>
#include <utility>

#include "os/files.hpp"
#include "support/json.hpp"

namespace halvoren::shell {

namespace {

constexpr std::size_t FILE_LIMIT = std::size_t{1} << 20;

Result<TestConfig> parse(const json::Value& root) {
    if (!root.is_object()) {
        return fail("the test configuration is not a JSON object");
    }
    TestConfig config;
    for (const auto& [key, value] : root.items()) {
        const auto wrong = [&key](std::string_view expected) {
            return fail("test configuration: \"" + key + "\" must be " + std::string(expected));
        };
        if (key == "dataDir") {
            std::optional<std::string> text = json::as_string(value);
            if (!text || text->empty()) {
                return wrong("a non-empty string");
            }
            config.data_dir = *text;
            continue;
        }
        // Three outcomes: an error text for a bad value, false for a name that is not known there
        // either, true for a value now stored in config.
        const std::expected<bool, std::string> shared = read_test_config_member(config, key, value);
        if (!shared) {
            return wrong(shared.error());
        }
        if (!*shared) {
            return fail("test configuration: unknown member \"" + key + "\"");
        }
        // Must follow the shared reader, which has stored the path in extra_ca_file; the file's
        // text is kept beside it.
        if (key == "extraCaFile") {
            std::optional<std::string> pem =
                os::read_file_bounded(*config.extra_ca_file, FILE_LIMIT);
            if (!pem || pem->size() > FILE_LIMIT) {
                return wrong("a readable file of at most 1 MiB");
            }
            config.extra_ca_pem = std::move(*pem);
        }
    }
    return config;
}

}  // namespace

Result<TestConfig> read_test_config() {
    const char* file = std::getenv(TEST_CONFIG_VARIABLE);
    // An empty variable counts as unset: both give the default configuration, not an error.
    if (file == nullptr || *file == '\0') {
        return TestConfig{};
    }
    const std::optional<std::string> text = os::read_file_bounded(file, FILE_LIMIT);
    if (!text || text->size() > FILE_LIMIT) {
        return fail(std::string("the test configuration ") + file + " cannot be read");
    }
    const auto parsed = json::parse(*text);
    if (!parsed) {
        return fail(std::string("the test configuration ") + file + " is not valid JSON");
    }
    return parse(*parsed);
}

}  // namespace halvoren::shell

#endif
