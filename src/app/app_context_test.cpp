/*
 * Checks what build_app_context puts together: the window, content policy, updater settings,
 * package details, grant and icon. The tests get their contexts through one helper and compare
 * them with literals written out here or with the product constants. A value changed on purpose in
 * the builder therefore has to be changed here as well.
 */
#include "app/app_context.hpp"

#include <gtest/gtest.h>

#include "product_config.hpp"

namespace halvoren::app {
namespace {

// The default loader yields no icon, so tests about other parts of the context need not supply
// one.
AppContext build(const IconLoader& loader = [] { return std::optional<RgbaImage>(); }) {
    return build_app_context(embedded_assets(), loader);
}

TEST(AppContext, TheOneWindow) {
    const AppContext context = build();
    ASSERT_EQ(context.config.windows.size(), 1u);
    const WindowSpec& main = context.config.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.page, "index.html");
    EXPECT_EQ(main.title, product::name);
    EXPECT_EQ(main.width, 1320);
    EXPECT_EQ(main.height, 870);
    EXPECT_EQ(main.min_width, 800);
    EXPECT_EQ(main.min_height, 620);
    EXPECT_TRUE(main.centered);
    EXPECT_EQ(main.background, (std::array<std::uint8_t, 4>{16, 19, 27, 255}));
    EXPECT_EQ(context.config.product_name, product::name);
    EXPECT_EQ(context.config.version, product::version);
    EXPECT_EQ(context.config.identifier, product::identifier);
    // Compares addresses: the context keeps a pointer to the caller's table and makes no copy, so
    // the table has to outlive the context.
    EXPECT_EQ(context.assets, &embedded_assets());
}

TEST(AppContext, ContentPolicyHeader) {
    EXPECT_EQ(build().config.content_policy,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: https:; font-src 'self'; connect-src 'none'; "
              "object-src 'none'; base-uri 'self'; frame-src 'none'");
}

TEST(AppContext, UpdaterSettingsInDeclaredOrder) {
    const AppContext context = build();
    ASSERT_EQ(context.config.plugins.size(), 1u);
    const auto text = json::write_compact(context.config.plugins);
    ASSERT_TRUE(text);
    // Compared as compact text, not as a parsed value, so that a change in key order fails too.
    EXPECT_EQ(*text, R"({"updater":{"pubkey":")" + std::string(product::RELEASE_PUBLIC_KEY) +
                         R"(","endpoints":[")" + std::string(product::API_BASE) +
                         R"(/v1/desktop/launcher/{{target}}/{{arch}}/{{current_version}}.json"],)"
                         R"("requireSignedVersion":true,"windows":{"installMode":"passive"}}})");
}

TEST(AppContext, Package) {
    const AppContext context = build();
    EXPECT_EQ(context.package.name, product::name);
    EXPECT_EQ(context.package.version, product::version);
    EXPECT_EQ(context.package.authors, "Halvoren");
    EXPECT_EQ(context.package.description, "El hogar de tus aplicaciones Halvoren");
    EXPECT_EQ(context.package.package_name, "halvoren-launcher");
}

// The grant is the table the bridge serves from: the page may run commands, set the window's
// theme and drive the self-update, and nothing else of the shell (no resizing, moving or closing
// the window, no menus, no paths).
TEST(AppContext, GrantIsWhatTheBridgeServes) {
    const AppContext context = build();
    EXPECT_EQ(std::vector<std::string_view>(context.grant.begin(), context.grant.end()),
              (std::vector<std::string_view>{"invoke", "setTheme", "updater.check",
                                             "updater.downloadAndInstall", "updater.close"}));
    // Equal names would not be enough here: the span must view PAGE_GRANT itself, whose static
    // storage outlives any context.
    EXPECT_EQ(context.grant.data(), PAGE_GRANT.data());
}

TEST(AppContext, WindowIconComesFromTheLoaderOnce) {
    int calls = 0;
    const AppContext with_icon = build([&] {
        ++calls;
        // Two pixels by one at four RGBA bytes each, hence eight bytes.
        return std::optional<RgbaImage>(RgbaImage{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}});
    });
    // The loader runs during the build, not when the icon is first read.
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(with_icon.default_window_icon);
    EXPECT_EQ(with_icon.default_window_icon->width, 2);
    EXPECT_EQ(with_icon.default_window_icon->height, 1);
    EXPECT_EQ(with_icon.default_window_icon->pixels,
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    // No icon is no failure: the window then has the system's default.
    EXPECT_FALSE(build().default_window_icon);
    // An empty std::function throws when called, so the builder has to test the loader before
    // using it.
    EXPECT_FALSE(build_app_context(embedded_assets(), IconLoader{}).default_window_icon);
}

}  // namespace
}  // namespace halvoren::app
