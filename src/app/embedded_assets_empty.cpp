/*
 * Provides an embedded table without entries, from which serve_asset serves nothing.
 */
#include "app/asset_table.hpp"

namespace halvoren::app {

const AssetTable& embedded_assets() {
    static const AssetTable table{std::span<const AssetEntry>{}};
    return table;
}

}  // namespace halvoren::app
