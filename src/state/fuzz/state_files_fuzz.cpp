// libFuzzer target: settings.json and installations.json are read at every start from a folder
// any program of the user can write. Whatever the bytes, reading must not fault, and a record
// that reads must be written by the staged write's printer as text that reads back to the same
// record (write-read property); both files are tried on every input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "state/local_files.hpp"

namespace {

using namespace halvoren;

void check_settings(const json::Value& value) {
    const auto settings = settings_from_json(value);
    if (!settings) return;
    const auto text = json::write_pretty(settings_to_json(*settings));
    if (!text) __builtin_trap();  // the strict parse admitted a string that is not UTF-8
    const auto again = json::parse(*text);
    if (!again || settings_from_json(*again) != settings) __builtin_trap();
}

void check_installations(const json::Value& value) {
    const auto list = installations_from_json(value);
    if (!list) return;
    json::OrderedValue written = json::OrderedValue::array();
    for (const auto& installation : *list) written.push_back(installation_to_json(installation));
    const auto text = json::write_pretty(written);
    if (!text) __builtin_trap();
    const auto again = json::parse(*text);
    if (!again || installations_from_json(*again) != list) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = json::parse(text);
    if (!parsed) return 0;
    check_settings(*parsed);
    check_installations(*parsed);
    return 0;
}
