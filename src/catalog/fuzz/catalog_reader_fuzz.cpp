// libFuzzer target for the envelope and catalog readers: any bytes either fail to read or give a
// record whose written form reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/records.hpp"

namespace {

template <class Record, class Read, class Write>
void check_round_trip(const Record& record, Read read, Write write) {
    const auto text = halvoren::json::write_compact(write(record));
    if (!text) {
        std::abort();  // a record that read has valid UTF-8 throughout
    }
    const auto reread = read(*text);
    if (!reread || *reread != record) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto envelope = halvoren::parse_catalog_envelope(bytes)) {
        check_round_trip(*envelope, halvoren::parse_catalog_envelope, halvoren::envelope_to_json);
    }
    if (const auto catalog = halvoren::parse_catalog(bytes)) {
        check_round_trip(*catalog, halvoren::parse_catalog, halvoren::catalog_to_json);
    }
    return 0;
}
