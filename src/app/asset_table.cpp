/*
 * Looks up packed page files by exact path and unpacks them on demand. The table sorts pointers to
 * the caller's entries once, and each lookup is then a binary search. serve_asset resolves the
 * path, falls back to the entry page, and returns copies that no longer depend on the table.
 */
#include "app/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace halvoren::app {

namespace {

constexpr std::string_view INDEX_PATH = "/index.html";

// Decompresses an entry whole; the result must have exactly the recorded size.
std::optional<std::string> decompress(const AssetEntry& entry) {
    // One spare byte: a stream longer than recorded then fails or overshoots instead of
    // being cut to fit.
    std::string body(entry.size + 1, '\0');
    // Capacity going in, bytes written coming out. With 10 recorded, an 11-byte stream fits but
    // differs from 10, and a 12-byte one fails.
    std::size_t decoded_size = body.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(entry.brotli.size(), entry.brotli.data(), &decoded_size,
                                reinterpret_cast<std::uint8_t*>(body.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != entry.size) {
        return std::nullopt;
    }
    body.resize(decoded_size);
    return body;
}

}  // namespace

AssetTable::AssetTable(std::span<const AssetEntry> entries) {
    sorted_.reserve(entries.size());
    for (const AssetEntry& entry : entries) {
        sorted_.push_back(&entry);
    }
    std::ranges::sort(sorted_, {}, &AssetEntry::path);
}

const AssetEntry* AssetTable::find(std::string_view path) const {
    const auto it = std::ranges::lower_bound(sorted_, path, {}, &AssetEntry::path);
    // lower_bound gives the first path not less than the wanted one, so "/assets/app" can land on
    // "/assets/app.js" and needs this equality check.
    if (it == sorted_.end() || (*it)->path != path) {
        return nullptr;
    }
    return *it;
}

std::size_t AssetTable::size() const { return sorted_.size(); }

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path) {
    const AssetEntry* entry = table.find(path);
    if (entry == nullptr || path == "/") {
        entry = table.find(INDEX_PATH);
    }
    if (entry == nullptr) {
        return std::nullopt;
    }
    // An entry that was found but does not unpack yields nothing; the entry page does not stand in
    // for it.
    std::optional<std::string> body = decompress(*entry);
    if (!body) {
        return std::nullopt;
    }
    return ServedAsset{.path = std::string(entry->path),
                       .mime_type = std::string(entry->mime_type),
                       .body = std::move(*body),
                       .is_html = entry->mime_type.starts_with("text/html")};
}

}  // namespace halvoren::app
