// The page's build output, carried Brotli-compressed inside the executable and served to the
// web view by exact path.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::app {

struct AssetEntry {
    std::string_view path;       // "/index.html", "/assets/index-1a2b3c4d.js"
    std::string_view mime_type;  // the Content-Type header value
    std::span<const unsigned char> brotli;
    std::size_t size;  // bytes after decompression
};

// Exact-match lookup over the entries: byte comparison, no case folding, no normalisation.
// The entries must outlive the table, which keeps pointers to them.
class AssetTable {
public:
    explicit AssetTable(std::span<const AssetEntry> entries);
    const AssetEntry* find(std::string_view path) const;
    std::size_t size() const;

private:
    std::vector<const AssetEntry*> sorted_;  // by path, for binary search
};

// The page's build output, generated at build time.
const AssetTable& embedded_assets();

struct ServedAsset {
    std::string path;
    std::string mime_type;
    std::string body;
    bool is_html;
};

// "/" and paths not in the table serve "/index.html"; none only when that is missing or corrupt.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path);

}  // namespace halvoren::app
