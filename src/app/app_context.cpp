#include "app/app_context.hpp"

#include <string_view>
#include <utility>

#include "app/updater_settings.hpp"
#include "product_config.hpp"

namespace halvoren::app {

namespace {

// The dark theme's page background, shown before the page paints whatever theme is chosen.
constexpr std::array<std::uint8_t, 4> WINDOW_BACKGROUND = {16, 19, 27, 255};

// The page opens no connection of its own: commands travel over the web view's script message
// handler, which is no URL, so connect-src allows nothing. Catalog icons may be HTTPS images.
constexpr std::string_view CONTENT_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: https:; font-src 'self'; connect-src 'none'; object-src 'none'; "
    "base-uri 'self'; frame-src 'none'";

}  // namespace

AppContext build_app_context(const AssetTable& assets, const IconLoader& load_icon) {
    AppConfig config{
        .product_name = std::string(product::name),
        .version = std::string(product::version),
        .identifier = std::string(product::identifier),
        .windows = {WindowSpec{.label = "main",
                               .page = "index.html",
                               .title = std::string(product::name),
                               .width = 1320,
                               .height = 870,
                               .min_width = 800,
                               .min_height = 620,
                               .centered = true,
                               .background = WINDOW_BACKGROUND}},
        .content_policy = std::string(CONTENT_POLICY),
        .plugins = json::OrderedValue::object(),
    };
    // Start-up writes its own equal entry over this one.
    config.plugins["updater"] = updater_settings_json(make_updater_settings(
        std::string(product::API_BASE), std::string(product::RELEASE_PUBLIC_KEY)));

    PackageInfo package{.name = std::string(product::name),
                        .version = std::string(product::version),
                        .authors = "Halvoren",
                        .description = "El hogar de tus aplicaciones Halvoren",
                        .package_name = "halvoren-launcher"};

    return AppContext{.config = std::move(config),
                      .package = std::move(package),
                      .default_window_icon = load_icon ? load_icon() : std::nullopt,
                      .grant = PAGE_GRANT,
                      .assets = &assets};
}

const std::string& page_content_policy(const AppContext& context) {
    // The bridge is a user script, which the policy does not cover, so no page needs a hash
    // source of its own.
    return context.config.content_policy;
}

}  // namespace halvoren::app
