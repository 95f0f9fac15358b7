// bench_snapshot: times get_snapshot through the headless driver, for scripts/bench_snapshot.sh.
// A developer tool: never shipped, never a test.
//
//     bench_snapshot DRIVER WORK_DIR [--apps N] [--installations M] [--calls K]
//
// Makes a data folder in WORK_DIR (emptied first) holding a catalog of N applications signed by
// the test signer (the cached catalog that the driver loads at start), an installations.json of M
// records whose executables exist (the first N are the catalog's applications at their published
// place, the rest are applications the catalog does not list), then starts DRIVER on it and sends
// K get_snapshot calls one after the other. Prints the time from writing each call to reading its
// whole reply line: median, 99th percentile, first and largest, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/records.hpp"
#include "child_process.hpp"
#include "product_config.hpp"
#include "state/local_files.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "test_signer.hpp"

namespace {

using namespace halvoren;
namespace fs = std::filesystem;

// The three counts keep these defaults unless a flag replaces them; read_options refuses values
// below 1, and the code that follows relies on that.
struct Options {
    fs::path driver;
    fs::path work;
    int apps = 200;
    int installations = 500;
    int calls = 200;
};

// Two fixed arguments, then flag and value pairs in any order; a repeated flag takes its last
// value. None for an unknown flag, a value that is no number or one below 1.
std::optional<Options> read_options(int argc, char** argv) {
    if (argc < 3) return std::nullopt;
    Options options{.driver = argv[1], .work = argv[2]};
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        // Points at the field that the flag sets, so all three share the parsing and the range
        // check below.
        int* target = name == "--apps"            ? &options.apps
                      : name == "--installations" ? &options.installations
                      : name == "--calls"         ? &options.calls
                                                  : nullptr;
        if (target == nullptr) return std::nullopt;
        try {
            *target = std::stoi(argv[i + 1]);
        } catch (...) {
            return std::nullopt;
        }
        if (*target < 1) return std::nullopt;
    }
    // With whole pairs argc is odd: 3, 5, 7 and so on. In "DRIVER WORK_DIR --apps" it is 4, and
    // the loop, which needs a flag and its value, never looks at the lone flag.
    if (argc % 2 == 0) return std::nullopt;
    return options;
}

// Pads to at least three digits: 7 gives "007" and 1234 stays "1234". Sixteen bytes hold the text
// of any 32-bit int. The catalog and the installation records both build their ids and paths with
// it, which is what makes them match.
std::string numbered(std::string_view prefix, int n) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03d", n);
    return std::string(prefix) + digits;
}

// There are no package bytes behind this record: the hash is filler of the right length and the
// signature covers the URL text. The executable path has to agree with the one prepare creates for
// the same number.
Package bench_package(int n, std::string_view version, const testing::TestSigner& signer) {
    Package package;
    package.url = "https://downloads.halvoren.com/" + numbered("app-", n) + "/setup-" +
                  std::string(version) + ".msi";
    package.sha256 = std::string(64, 'a');
    package.signature = signer.signature_text(package.url);
    package.size = 50'000'000;
    package.kind = "msi";
    package.executable = "$MANAGED/" + numbered("App", n) + "/" + numbered("app", n) + ".exe";
    package.product_code = "{0B1E2C3D-4F50-6172-8394-A5B6C7D8E9F0}";
    package.uninstall_executable = "uninstall.exe";
    return package;
}

// Each application has two releases with one signed package each, so 200 applications mean 400
// package signatures, all made before any timing starts.
Catalog bench_catalog(int apps, const testing::TestSigner& signer) {
    Catalog catalog{.schema_version = 1,
                    .revision = 1,
                    .generated_at = 1'700'000'000,
                    .expires_at = 4'102'444'800,
                    .apps = {}};
    for (int n = 1; n <= apps; ++n) {
        Application app;
        app.id = numbered("app-", n);
        app.name = numbered("Aplicación ", n);
        app.tagline = "Gestión diaria para equipos pequeños.";
        app.description =
            "Una aplicación de escritorio de la familia: cuentas, facturas, inventario y "
            "informes en un solo lugar, con copias automáticas y acceso sin conexión.";
        app.category = "Oficina";
        app.icon = "/apps/" + app.id + ".svg";
        app.accent = "#445566";
        app.web_url = "https://halvoren.com/apps/" + app.id;
        app.status = "published";
        // Only the first element spells out std::pair; it fixes the element type of the list. Its
        // version, 1.4.2, is also the one prepare records as installed.
        for (const auto& [version, channel] :
             {std::pair{"1.4.2", "stable"}, {"1.5.0-beta.1", "beta"}}) {
            Release release;
            release.version = version;
            release.channel = channel;
            release.notes = "Correcciones y mejoras de rendimiento.";
            release.published_at = "2026-01-01T00:00:00Z";
            release.packages.emplace("windows-x86_64", bench_package(n, version, signer));
            app.releases.push_back(std::move(release));
        }
        catalog.apps.push_back(std::move(app));
    }
    return catalog;
}

// Two bytes are enough, since the file only has to exist. The folder's error is not looked at; the
// result of the write decides.
bool make_executable(const fs::path& file) {
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    return testing::write_bytes(file, "MZ");
}

// The data folder, the executables and the driver's configuration; false on any failure.
bool prepare(const Options& options, const testing::TestSigner& signer) {
    // Clears what an earlier run with larger counts would leave behind. Only these two folders are
    // removed; anything else in WORK_DIR stays.
    std::error_code error;
    fs::remove_all(options.work / "data", error);
    fs::remove_all(options.work / "local", error);
    // Both folders lie under the "data" folder that main hands to the driver as --data-dir: one
    // for the driver's own files, the other for the managed applications.
    const fs::path data_dir = options.work / "data" / product::identifier;
    const fs::path apps_dir = options.work / "data" / "Halvoren" / "Applications";
    fs::create_directories(data_dir, error);
    if (error) return false;

    const Catalog catalog = bench_catalog(options.apps, signer);
    // The signature is made over this exact text, and the envelope carries the same text in
    // base64, so it must not be serialized again in between.
    const std::optional<std::string> payload = json::write_compact(catalog_to_json(catalog));
    const std::optional<std::string> envelope =
        payload ? json::write_compact(envelope_to_json(
                      Envelope{base64::encode(*payload), signer.signature_text(*payload)}))
                : std::nullopt;
    if (!envelope || !testing::write_bytes(data_dir / "catalog.signed.json", *envelope)) {
        return false;
    }

    std::vector<Installation> list;
    for (int n = 1; n <= options.installations; ++n) {
        // With the defaults, records 1 to 200 are catalog applications and 201 to 500 are local
        // ones. With fewer installations than applications every record is listed, and the
        // remaining applications have no installation.
        const bool listed = n <= options.apps;
        const fs::path executable =
            listed ? apps_dir / numbered("App", n) / (numbered("app", n) + ".exe")
                   : options.work / "local" / numbered("Local", n) / "local.exe";
        if (!make_executable(executable)) return false;
        // The id, name and version repeat those of the catalog's stable release for listed
        // records. The uninstaller is only named here; no such file is created.
        list.push_back(Installation{
            .app_id = numbered(listed ? "app-" : "local-", n),
            .name = numbered(listed ? "Aplicación " : "Local ", n),
            .version = "1.4.2",
            .executable = executable.string(),
            .kind = "msi",
            .installed_at = 1'760'000'000,
            .managed = listed,
            .uninstall_executable = (executable.parent_path() / "uninstall.exe").string(),
            .product_code = "{0B1E2C3D-4F50-6172-8394-A5B6C7D8E9F0}",
        });
    }
    if (!write_installations_file(data_dir / "installations.json", list)) return false;

    // The public half of the key that signed the envelope above. main later insists on
    // "catalogTrusted":true in each reply, so the two must come from the same signer.
    const std::optional<std::string> config =
        json::write_compact(json::Value{{"releasePublicKey", signer.public_key_text()}});
    return config && testing::write_bytes(options.work / "driver.json", *config);
}

double milliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The value at `fraction` of the sorted times (nearest rank).
double percentile(std::vector<double> sorted, double fraction) {
    // Adding just under 1 before cutting off the fraction rounds up: for 3 times and 0.5, 1.5
    // becomes 2.499999, so rank 2, index 1. The times must be in ascending order and not empty, as
    // the clamp needs an upper bound of at least 1; main has at least one call by then.
    const auto rank =
        static_cast<std::size_t>(fraction * static_cast<double>(sorted.size()) + 0.999999);
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = read_options(argc, argv);
    if (!options) {
        std::cerr << "usage: bench_snapshot DRIVER WORK_DIR [--apps N] [--installations M] "
                     "[--calls K]\n";
        return 2;
    }
    const testing::TestSigner signer;
    // Must finish before the driver starts, because the driver loads the catalog when it starts.
    if (!prepare(*options, signer)) {
        std::cerr << "bench_snapshot: the data folder cannot be made in " << options->work << '\n';
        return 1;
    }

    testing::ChildProcess driver(
        {options->driver.string(), "--data-dir", (options->work / "data").string(), "--config",
         (options->work / "driver.json").string()},
        options->work / "driver.err");
    if (!driver.started()) {
        std::cerr << "bench_snapshot: the driver did not start\n";
        return 1;
    }

    std::vector<double> times;
    std::size_t reply_bytes = 0;
    // Bytes received but not yet used. It lives outside the loop because a read need not end at
    // the end of a line.
    std::string pending;
    for (int id = 1; id <= options->calls; ++id) {
        // The line break is a separate ordinary literal: inside the raw strings a backslash and an
        // n would be sent as they stand.
        const std::string call =
            R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_snapshot"})" + "\n";
        // Started after the call's text is built, so the time covers the write and the wait for
        // the reply, but not the formatting.
        const auto start = std::chrono::steady_clock::now();
        if (!driver.write(call)) {
            std::cerr << "bench_snapshot: the driver stopped reading\n";
            return 1;
        }
        // Only what arrived since the last look is searched for the end of the line.
        std::size_t end = std::string::npos;
        // Zero at each call, since bytes left over from the previous read have not been searched
        // yet.
        std::size_t searched = 0;
        while ((end = pending.find('\n', searched)) == std::string::npos) {
            searched = pending.size();
            if (!driver.read(pending, 30'000)) {
                std::cerr << "bench_snapshot: no reply to call " << id << '\n';
                return 1;
            }
        }
        // Taken as soon as the line's end is found, so the copying and checking below do not
        // count.
        times.push_back(milliseconds(std::chrono::steady_clock::now() - start));
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        // The reply must carry this call's id and a result object; for call 3 it has to begin
        // {"id":3,"ok":{ with no spaces. A long reply is cut to 300 bytes in the message.
        if (!line.starts_with(R"({"id":)" + std::to_string(id) + R"(,"ok":{)")) {
            std::cerr << "bench_snapshot: call " << id << " failed: " << line.substr(0, 300)
                      << '\n';
            return 1;
        }
        // Without the trusted catalog the times would not describe a snapshot of the N
        // applications that prepare wrote, so the run stops instead of printing figures.
        if (line.find(R"("catalogTrusted":true)") == std::string::npos) {
            std::cerr << "bench_snapshot: the signed catalog was not loaded\n";
            return 1;
        }
        // Overwritten by each call: the summary shows the size of the last reply, without its line
        // break.
        reply_bytes = line.size();
    }
    driver.close_input();

    // Sorted in a copy, because times must keep the order of the calls for the first call's figure
    // below.
    std::vector<double> sorted = times;
    std::ranges::sort(sorted);
    std::printf(
        "%d apps in the signed catalog, %d installations, %d get_snapshot calls, "
        "reply %zu bytes\n",
        options->apps, options->installations, options->calls, reply_bytes);
    std::printf("  first call   %7.2f ms\n", times.front());
    // The goals only choose the printed word; a missed goal still ends with exit code 0.
    std::printf("  median       %7.2f ms  (goal < 5)   %s\n", percentile(sorted, 0.5),
                percentile(sorted, 0.5) < 5 ? "met" : "MISSED");
    std::printf("  p99          %7.2f ms  (goal < 15)  %s\n", percentile(sorted, 0.99),
                percentile(sorted, 0.99) < 15 ? "met" : "MISSED");
    std::printf("  largest      %7.2f ms\n", sorted.back());
    return 0;
}
