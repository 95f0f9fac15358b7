// halvoren-driver: the launcher's core without a window, driven by JSON lines on stdin. Built
// only with the test hooks; see docs/driver.md.
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/builtin_catalog.hpp"
#include "catalog/refresh.hpp"
#include "driver/headless_shell.hpp"
#include "os/environment.hpp"
#include "os/files.hpp"
#include "state/state.hpp"
#include "state/test_config_members.hpp"
#include "support/json.hpp"
#include "support/path_text.hpp"

namespace {

using halvoren::json::Value;
namespace json = halvoren::json;

// Turns the command line and an optional JSON file into a launcher state, then hands standard
// input to a headless shell line by line until it ends. Control runs from main through
// read_options to run, which builds the configuration, the shell, the services and the state in
// that order, because the recording services hold a reference to the shell and the state takes
// those services. The shell writes to standard output, so diagnostics go to standard error. Exit
// code 2 means bad arguments or configuration, 1 a state that could not be built, and 0 that input
// ended or help was printed.
constexpr std::string_view USAGE = "usage: halvoren-driver --data-dir DIR [--config FILE]\n";
// Far more than any test configuration or certificate needs.
constexpr std::size_t FILE_LIMIT = std::size_t{1} << 20;

struct Options {
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> config_file;
};

// The test configuration file; every member optional. The members it shares with the launcher's
// test configuration, and the driver's own.
struct DriverConfig : halvoren::TestConfigMembers {
    bool fail_opener = false;
    bool record_starts = false;
};

// The message is a fragment that run completes with a prefix, as in "halvoren-driver:
// configuration FILE: not a JSON object", so it carries no prefix or newline of its own.
struct ConfigError {
    std::string message;
};

// `arguments` as UTF-8 texts, after the program's name.
std::optional<Options> read_options(const std::vector<std::string>& arguments) {
    Options options;
    bool have_data_dir = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view arg = arguments[i];
        // Both options take a value, so a last argument with nothing after it is refused before
        // its name is looked at. This also keeps the ++i below within the vector.
        if (i + 1 >= arguments.size()) {
            return std::nullopt;
        }
        // A repeated option fails its "not yet set" test and falls through to the refusal. The
        // value is taken as it stands: "--data-dir --config" names a directory called "--config".
        if (arg == "--data-dir" && !have_data_dir) {
            options.data_dir = halvoren::path_from_utf8(arguments[++i]);
            have_data_dir = true;
        } else if (arg == "--config" && !options.config_file) {
            options.config_file = halvoren::path_from_utf8(arguments[++i]);
        } else {
            return std::nullopt;
        }
    }
    // An explicit empty text, as in --data-dir "", counts as missing.
    if (!have_data_dir || options.data_dir.empty()) {
        return std::nullopt;
    }
    return options;
}

std::expected<DriverConfig, ConfigError> parse_config(std::string_view text) {
    const auto parsed = json::parse(text);
    if (!parsed) {
        return std::unexpected(ConfigError{"not valid JSON (" + parsed.error().what + ")"});
    }
    if (!parsed->is_object()) {
        return std::unexpected(ConfigError{"not a JSON object"});
    }
    DriverConfig config;
    for (const auto& [key, value] : parsed->items()) {
        // Completes an expected-type text into a full message: "failOpener" holding 1 gives:
        // member "failOpener" must be true or false.
        const auto wrong = [&key](std::string_view expected) {
            return std::unexpected(
                ConfigError{"member \"" + key + "\" must be " + std::string(expected)});
        };
        // Three outcomes: an error holds the text of the expected type, true means the member was
        // a shared one and is done, and false leaves it to the driver's own names below.
        const std::expected<bool, std::string> shared =
            halvoren::read_test_config_member(config, key, value);
        if (!shared) {
            return wrong(shared.error());
        }
        if (*shared) {
            continue;
        }
        if (key == "failOpener" || key == "recordStarts") {
            std::optional<bool> flag = json::as_bool(value);
            if (!flag) {
                return wrong("true or false");
            }
            (key == "failOpener" ? config.fail_opener : config.record_starts) = *flag;
        } else {
            // A misspelt member stops the start instead of silently leaving its default in force.
            return std::unexpected(ConfigError{"unknown member \"" + key + "\""});
        }
    }
    return config;
}

std::expected<DriverConfig, ConfigError> read_config(const std::filesystem::path& file) {
    const std::optional<std::string> text = halvoren::os::read_file_bounded(file, FILE_LIMIT);
    if (!text) {
        return std::unexpected(ConfigError{"cannot be read"});
    }
    // The limit is inclusive: 1,048,576 bytes pass, one more is refused.
    if (text->size() > FILE_LIMIT) {
        return std::unexpected(ConfigError{"is larger than 1 MiB"});
    }
    return parse_config(*text);
}

// Starts from the product's settings and lays the test members over them, so what the test file
// leaves out keeps its product value. The certificate file is read here, which is why this step
// can fail even after the configuration parsed well.
std::expected<halvoren::LauncherConfig, ConfigError> launcher_config(const DriverConfig& config) {
    halvoren::LauncherConfig launcher = halvoren::product_launcher_config();
    halvoren::apply_test_config_members(config, launcher);
    if (config.extra_ca_file) {
        std::optional<std::string> pem =
            halvoren::os::read_file_bounded(*config.extra_ca_file, FILE_LIMIT);
        if (!pem || pem->size() > FILE_LIMIT) {
            return std::unexpected(ConfigError{"extraCaFile " +
                                               halvoren::path_to_utf8(*config.extra_ca_file) +
                                               " cannot be read or is larger than 1 MiB"});
        }
        launcher.network.extra_ca_pem = std::move(*pem);
    }
    return launcher;
}

// The system's services, or recording stand-ins that report through the shell's events.
halvoren::Services services(const DriverConfig& config, halvoren::driver::HeadlessShell& shell) {
    halvoren::Services services = halvoren::system_services();
    // Failing wins over recording: with both set, the opener returns false and no "opened-url"
    // event is emitted. With neither, the system's opener stays.
    if (config.fail_opener) {
        services.open_url = [](const std::string&) { return false; };
    } else if (config.record_opener) {
        services.open_url = [&shell](const std::string& url) {
            shell.emit("opened-url", Value(url));
            return true;
        };
    }
    if (config.record_starts) {
        // Reports the start and returns true without launching anything, so the caller goes on as
        // after a successful start.
        services.start_detached = [&shell](const std::filesystem::path& program,
                                           const std::filesystem::path& working_dir) {
            shell.emit("started", Value{{"program", halvoren::path_to_utf8(program)},
                                        {"workingDir", halvoren::path_to_utf8(working_dir)}});
            return true;
        };
    }
    return services;
}

int run(const Options& options) {
    DriverConfig config;
    // Without a file the defaults of DriverConfig stand, and they still pass through
    // launcher_config.
    if (options.config_file) {
        auto read = read_config(*options.config_file);
        if (!read) {
            std::cerr << "halvoren-driver: configuration "
                      << halvoren::path_to_utf8(*options.config_file) << ": "
                      << read.error().message << '\n';
            return 2;
        }
        config = std::move(*read);
    }
    auto launcher = launcher_config(config);
    if (!launcher) {
        std::cerr << "halvoren-driver: configuration: " << launcher.error().message << '\n';
        return 2;
    }

    // The services report through the shell, which outlives the state it holds.
    halvoren::driver::HeadlessShell shell(std::cout);
    auto builtin = halvoren::builtin_catalog();
    if (!builtin) {
        std::cerr << "halvoren-driver: the state could not be built: " << builtin.error().message
                  << '\n';
        return 1;
    }
    // The data directory is supplied as a callback that refers to main's options, which outlive
    // this function.
    auto state = halvoren::init_state(
        *launcher, services(config, shell), [&options] { return options.data_dir; },
        std::make_shared<halvoren::Catalog>(std::move(*builtin)));
    if (!state) {
        std::cerr << "halvoren-driver: the state could not be built: " << state.error().message
                  << '\n';
        return 1;
    }
    // As the desktop shell's setup does: the last catalog that verified, silently.
    halvoren::load_cached_catalog(**state);
    // Must come before the first handle_line, so that commands find a state. Ownership moves to
    // the shell here, and the local `state` is not used again.
    shell.register_state(std::move(*state));

    std::string line;
    // A last line without a newline is still handled, since getline fails only when it extracts
    // nothing.
    while (std::getline(std::cin, line)) {
        if (line.empty()) {
            continue;
        }
        shell.handle_line(line);
    }
    // The shell's destructor waits for the tasks still running to answer.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<std::vector<std::string>> arguments =
        halvoren::os::program_arguments(argc, argv);
    if (!arguments) {
        std::cerr << "halvoren-driver: an argument is not valid Unicode text\n";
        return 2;
    }
    // Help is recognised only as the sole argument; beside others it is an unknown option and ends
    // in the usage text with code 2.
    if (arguments->size() == 1 && (*arguments)[0] == "--help") {
        std::cout << USAGE;
        return 0;
    }
    const std::optional<Options> options = read_options(*arguments);
    if (!options) {
        std::cerr << USAGE;
        return 2;
    }
    return run(*options);
}
