// What the desktop shell needs to open the launcher's window: window properties, the content
// security policy, plug-in settings, package information, the window icon and the page.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/asset_table.hpp"
#include "support/json.hpp"

namespace halvoren::app {

struct WindowSpec {
    std::string label;
    std::string page;
    std::string title;
    int width;
    int height;
    int min_width;
    int min_height;
    bool centered;
    std::array<std::uint8_t, 4> background;  // RGBA
};

struct PackageInfo {
    std::string name, version, authors, description, package_name;
};

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // rows of RGBA
};

struct AppConfig {
    std::string product_name, version, identifier;
    std::vector<WindowSpec> windows;
    std::string content_policy;  // the header value
    json::OrderedValue plugins;  // {"updater": ...}
};

// The page's grant: the shell's own operations that the page may call, by the names its bridge
// sends. The launcher's commands all travel inside "invoke"; event listeners live in the page
// and need none. The bridge refuses every other operation, and its table of handlers must name
// exactly these (it fails to compile otherwise).
inline constexpr std::array<std::string_view, 5> PAGE_GRANT = {
    "invoke", "setTheme", "updater.check", "updater.downloadAndInstall", "updater.close"};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    std::optional<RgbaImage> default_window_icon;
    std::span<const std::string_view> grant;  // what the bridge serves
    const AssetTable* assets;
};

using IconLoader = std::function<std::optional<RgbaImage>()>;

AppContext build_app_context(const AssetTable& assets, const IconLoader& load_icon);

// The Content-Security-Policy header value that goes with every HTML answer of the page. The
// shell and the page's browser tests both take it from here, so the tests see the real policy.
const std::string& page_content_policy(const AppContext& context);

}  // namespace halvoren::app
