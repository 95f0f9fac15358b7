// halvoren-state-check: the judge of scripts/crash_safety.sh. A developer tool of test builds.
//
//     halvoren-state-check --files DIR --release-key KEY [--snapshot FILE]
//
// DIR holds the state files as a killed launcher left them (settings.json, installations.json,
// catalog.signed.json). Each must be absent or a complete, strictly valid record: text that the
// strict reader takes, byte for byte what the staged write writes for that record, and for the
// catalog an envelope whose signature verifies with KEY (the Base64 public key). FILE holds the
// reply line of a get_snapshot sent to a fresh start on those files; it must succeed and show
// what the files hold. One line per file, then the problems; exits 1 when there is one, 2 on a
// bad command line.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/records.hpp"
#include "catalog/refresh.hpp"
#include "catalog/verify.hpp"
#include "lib/snapshot.hpp"
#include "state/local_files.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halvoren;

struct Options {
    fs::path files;
    std::string release_key;
    std::optional<fs::path> snapshot;
};

std::optional<Options> read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--files") {
            options.files = argv[i + 1];
        } else if (name == "--release-key") {
            options.release_key = argv[i + 1];
        } else if (name == "--snapshot") {
            options.snapshot = argv[i + 1];
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0 || options.files.empty() || options.release_key.empty()) return std::nullopt;
    return options;
}

std::optional<std::string> read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What one state file holds: nothing, a complete record, or why it is neither.
template <class Record>
struct Look {
    bool present = false;
    std::optional<Record> record;
    std::string problem;
};

// The record when `text` is exactly what the staged write writes for the record it reads as.
template <class Record, class Read, class Write>
Look<Record> look_at(const std::optional<std::string>& text, Read read, Write write) {
    Look<Record> look;
    if (!text) return look;
    look.present = true;
    if (text->size() > LOCAL_FILE_LIMIT) {
        look.problem = "larger than the local file limit";
        return look;
    }
    const auto parsed = json::parse(*text);
    if (!parsed) {
        look.problem = "not JSON: " + parsed.error().what;
        return look;
    }
    std::optional<Record> record = read(*parsed);
    if (!record) {
        look.problem = "JSON, but not the record";
        return look;
    }
    if (json::write_pretty(write(*record)) != *text) {
        look.problem = "the record, but not as the staged write writes it";
        return look;
    }
    look.record = std::move(record);
    return look;
}

json::OrderedValue installations_json(const std::vector<Installation>& list) {
    json::OrderedValue written = json::OrderedValue::array();
    for (const auto& installation : list) written.push_back(installation_to_json(installation));
    return written;
}

template <class Record>
void report(std::string_view name, const Look<Record>& look, std::vector<std::string>& problems) {
    if (!look.present) {
        std::cout << name << ": absent\n";
    } else if (look.record) {
        std::cout << name << ": complete\n";
    } else {
        std::cout << name << ": CORRUPT (" << look.problem << ")\n";
        problems.push_back(std::string(name) + " is corrupt");
    }
}

// A fresh start keeps, in order and unchanged, the records whose executable is there (there is
// no uninstall registry here to update their versions), then adds the catalog applications it
// finds at their published places as found, not managed.
bool shows_installations(const json::Value& shown, const std::vector<Installation>& recorded) {
    std::vector<Installation> kept;
    for (const Installation& installation : recorded) {
        // The tool runs on Linux, where a path's bytes are its UTF-8 text.
        if (look_at_file(fs::path(installation.executable)) != FileLook::gone) {
            kept.push_back(installation);
        }
    }
    if (!shown.is_array() || shown.size() < kept.size()) return false;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const std::optional<std::vector<Installation>> one =
            installations_from_json(json::Value::array({shown[i]}));
        if (!one) return false;
        const Installation& installation = one->front();
        if (i < kept.size()) {
            if (installation != kept[i]) return false;
            continue;
        }
        const bool listed = std::ranges::any_of(
            kept, [&](const Installation& k) { return k.app_id == installation.app_id; });
        if (listed || installation.managed || installation.installed_at != 0 ||
            look_at_file(fs::path(installation.executable)) != FileLook::regular_file) {
            return false;
        }
    }
    return true;
}

// The fresh start's snapshot against the files it started on.
void compare_snapshot(const fs::path& file, const Look<Settings>& settings,
                      const Look<std::vector<Installation>>& installations, bool catalog_valid,
                      std::vector<std::string>& problems) {
    const std::optional<std::string> line = read_whole(file);
    const auto reply = json::parse(line.value_or(""));
    if (!reply || !reply->is_object() || !reply->contains("ok") || !(*reply)["ok"].is_object()) {
        problems.push_back("get_snapshot of a fresh start failed: " + line.value_or("(no reply)"));
        return;
    }
    const json::Value& snapshot = (*reply)["ok"];
    if (settings.record &&
        snapshot["settings"] != json::Value(settings_to_json(*settings.record))) {
        problems.push_back("the fresh start shows other settings than settings.json holds");
    }
    if (installations.record &&
        !shows_installations(snapshot["installations"], *installations.record)) {
        problems.push_back(
            "the fresh start shows other installations than installations.json holds");
    }
    if (snapshot["catalogTrusted"] != json::Value(catalog_valid)) {
        problems.push_back(catalog_valid ? "the fresh start does not trust catalog.signed.json"
                                         : "the fresh start trusts a catalog it has no file for");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = read_options(argc, argv);
    if (!options) {
        std::cerr
            << "usage: halvoren-state-check --files DIR --release-key KEY [--snapshot FILE]\n";
        return 2;
    }
    std::vector<std::string> problems;

    const auto settings = look_at<Settings>(read_whole(options->files / SETTINGS_FILE),
                                            settings_from_json, settings_to_json);
    const auto installations =
        look_at<std::vector<Installation>>(read_whole(options->files / INSTALLATIONS_FILE),
                                           installations_from_json, installations_json);
    const auto catalog_text = read_whole(options->files / CATALOG_CACHE_FILE);
    auto catalog = look_at<Envelope>(
        catalog_text,
        [&catalog_text](const json::Value&) -> std::optional<Envelope> {
            auto envelope = parse_catalog_envelope(*catalog_text);
            return envelope ? std::optional(std::move(*envelope)) : std::nullopt;
        },
        envelope_to_json);
    if (catalog.record) {
        const auto verified =
            verify_catalog(*catalog.record, 0, /*allow_expired=*/true, options->release_key);
        if (!verified) {
            catalog.record.reset();
            catalog.problem = "the envelope does not verify: " + verified.error().message;
        }
    }
    report(SETTINGS_FILE, settings, problems);
    report(INSTALLATIONS_FILE, installations, problems);
    report(CATALOG_CACHE_FILE, catalog, problems);

    if (options->snapshot) {
        compare_snapshot(*options->snapshot, settings, installations, catalog.record.has_value(),
                         problems);
    }
    for (const std::string& problem : problems) std::cout << "problem: " << problem << '\n';
    return problems.empty() ? 0 : 1;
}
