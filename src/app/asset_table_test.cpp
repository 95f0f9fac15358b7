/*
 * Tests the asset lookup, the serving rules and the MIME types, first on small tables compressed
 * on the spot, then on the table embedded in the executable. The embedded table is compared with
 * the page's build directory in both directions, and the entry page's own references are looked up
 * in it. Lookups go through find where a miss must show, because serve_asset answers unknown paths
 * with the entry page.
 */
#include "app/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/mime_type.hpp"
#include "product_config.hpp"

namespace halvoren::app {
namespace {

// Compresses at the highest quality, 11. As with the decoder, size is the buffer's capacity going
// in and the compressed length coming out, so the buffer is cut to it afterwards.
std::vector<unsigned char> brotli(std::string_view text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      out.data()));
    out.resize(size);
    return out;
}

constexpr std::string_view INDEX = "<!doctype html><div id=\"root\"></div>";
constexpr std::string_view SCRIPT = "console.log(1);";

// A small table in unsorted order; the bytes of each file are compressed here.
struct Fixture {
    // The entries below hold spans into these three vectors. Members are initialised in
    // declaration order, so the vectors must stay above the entries, and a copied Fixture would
    // still point into the original's bytes.
    std::vector<unsigned char> index = brotli(INDEX);
    std::vector<unsigned char> script = brotli(SCRIPT);
    // Six characters, matching the size of 6 written by hand in its entry.
    std::vector<unsigned char> icon = brotli("<svg/>");
    std::vector<AssetEntry> entries{
        {"/assets/app.js", "text/javascript", script, SCRIPT.size()},
        {"/index.html", "text/html; charset=utf-8", index, INDEX.size()},
        {"/brand/icon.svg", "image/svg+xml", icon, 6},
    };
};

TEST(AssetTable, FindsOnlyTheExactPath) {
    Fixture fixture;
    const AssetTable table(fixture.entries);
    ASSERT_EQ(table.size(), 3u);
    for (std::string_view path : {"/assets/app.js", "/index.html", "/brand/icon.svg"}) {
        const AssetEntry* entry = table.find(path);
        ASSERT_NE(entry, nullptr) << path;
        EXPECT_EQ(entry->path, path);
    }
    using namespace std::string_view_literals;
    // The sv literals keep the embedded NUL: "/assets/app.js\0"sv has 15 characters. As a plain C
    // string it would end after 14 and match the real entry.
    for (std::string_view path :
         {"/assets/app"sv, "/assets/app.j"sv, "/assets/app.jsx"sv, "/assets/"sv, "/assets"sv,
          "/assets/app.js/"sv, "/ASSETS/app.js"sv, "/Index.html"sv, "assets/app.js"sv,
          "//assets/app.js"sv, "/assets/app.js?v=1"sv, "/assets/app.js#top"sv, "/assets/./app.js"sv,
          "/assets/app.js\0"sv, ""sv, "/"sv}) {
        EXPECT_EQ(table.find(path), nullptr) << "found: " << path;
    }
}

TEST(AssetTable, RootAndUnknownPathsServeTheEntryPage) {
    Fixture fixture;
    const AssetTable table(fixture.entries);
    // Query strings are not stripped: "/index.html?x=1" matches no entry and reaches the page
    // through the fallback, just as "/ajustes" and the empty path do.
    for (std::string_view path :
         {"/", "/index.html", "/ajustes", "/assets/app.js/", "/assets", "/index.html?x=1", ""}) {
        const auto served = serve_asset(table, path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->path, "/index.html");
        EXPECT_EQ(served->mime_type, "text/html; charset=utf-8");
        EXPECT_EQ(served->body, INDEX);
        EXPECT_TRUE(served->is_html);
    }
    // The counterpart: a known path gets its own file and type, not the entry page.
    const auto script = serve_asset(table, "/assets/app.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->path, "/assets/app.js");
    EXPECT_EQ(script->mime_type, "text/javascript");
    EXPECT_EQ(script->body, SCRIPT);
    EXPECT_FALSE(script->is_html);
}

TEST(AssetTable, CorruptOrMissingFilesServeNothing) {
    Fixture fixture;
    // Half of a valid stream, so the decoder runs out of input before the end.
    const std::span<const unsigned char> truncated(fixture.index.data(), fixture.index.size() / 2);
    const std::vector<unsigned char> garbage{'<', 'h', 't', 'm', 'l', '>'};
    struct Case {
        const char* name;
        AssetEntry index;
    };
    // The last two cases hold a valid stream of 36 bytes and are caught by the size comparison.
    // Recorded as 35, the buffer has 36 bytes, decoding succeeds and 36 differs from 35. Recorded
    // as 37, the buffer has 38 and the result is one byte short.
    const std::vector<Case> cases{
        {"truncated stream", {"/index.html", "text/html", truncated, INDEX.size()}},
        {"not Brotli", {"/index.html", "text/html", garbage, INDEX.size()}},
        {"longer than recorded", {"/index.html", "text/html", fixture.index, INDEX.size() - 1}},
        {"shorter than recorded", {"/index.html", "text/html", fixture.index, INDEX.size() + 1}},
    };
    for (const Case& c : cases) {
        // Entry 0 is the intact script. It must still be served, which shows that a corrupt entry
        // page affects only the paths that lead to it.
        const std::vector<AssetEntry> entries{fixture.entries[0], c.index};
        const AssetTable table(entries);
        EXPECT_FALSE(serve_asset(table, "/")) << c.name;
        EXPECT_FALSE(serve_asset(table, "/missing")) << c.name;
        EXPECT_TRUE(serve_asset(table, "/assets/app.js")) << c.name;
    }
    const std::vector<AssetEntry> no_index{fixture.entries[0]};
    EXPECT_FALSE(serve_asset(AssetTable(no_index), "/"));
    // A table without entries has no entry page to fall back on, so even its exact path yields
    // nothing.
    EXPECT_FALSE(serve_asset(AssetTable(std::span<const AssetEntry>{}), "/index.html"));
}

TEST(MimeType, ByExtensionOfTheFileName) {
    // The less obvious cases: only the last dot counts, so "app.js.map" has the extension "map"; a
    // dot in a directory, as in "/brand.svg/readme", is ignored; ".js" is all extension and still
    // counts; "app." has an empty extension, which matches no known type.
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-Bx7_a-9Z.js", "text/javascript"},
        {"/assets/index-CKvA2bL3.css", "text/css"},
        {"/brand/icon.svg", "image/svg+xml"},
        {"/apps/ostrana.png", "image/png"},
        {"/assets/inter-latin-wght-normal-Dx4kXJAl.woff2", "font/woff2"},
        {"/manifest.json", "application/json"},
        {"/brand/ICON.SVG", "image/svg+xml"},
        {"/assets/font.woff", "application/octet-stream"},
        {"/assets/app.js.map", "application/octet-stream"},
        {"/favicon.ico", "application/octet-stream"},
        {"/LICENSE", "application/octet-stream"},
        {"/brand.svg/readme", "application/octet-stream"},
        {"/assets/.js", "text/javascript"},
        {"/assets/app.", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(mime_type_for_path(path), type) << path;
    }
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps line endings as they are on disk, which the byte comparison needs. A file
    // that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The embedded table is the page's build output, file for file and byte for byte.
TEST(EmbeddedAssets, HoldEveryBuiltFileExactly) {
    namespace fs = std::filesystem;
    const fs::path output = HALVOREN_PAGE_OUTPUT;
    const AssetTable& table = embedded_assets();
    std::set<std::string> built;
    for (const auto& file : fs::recursive_directory_iterator(output)) {
        if (!file.is_regular_file()) {
            continue;
        }
        // Turns a file on disk into its table key: "assets/app.js" below the output directory
        // becomes "/assets/app.js". generic_string gives forward slashes on Windows too.
        const std::string path = "/" + file.path().lexically_relative(output).generic_string();
        built.insert(path);
        const AssetEntry* entry = table.find(path);
        ASSERT_NE(entry, nullptr) << path;
        EXPECT_EQ(entry->mime_type, mime_type_for_path(path)) << path;
        // The packer takes the fallback too, so a new kind of file in the page's build would
        // otherwise be served untyped without anyone noticing.
        EXPECT_NE(entry->mime_type, FALLBACK_MIME_TYPE) << path;
        const auto served = serve_asset(table, path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->path, path);
        // Compared inside EXPECT_TRUE so that a mismatch prints the path and not two whole files.
        EXPECT_TRUE(served->body == read_file(file.path())) << path;
    }
    // The loop has shown that every built file is in the table; equal counts then rule out entries
    // with no file behind them.
    EXPECT_EQ(table.size(), built.size());

    // The parts of the page the shell and the tests rely on.
    for (const char* path : {"/index.html", "/brand/icon.svg", "/brand/mark.svg",
                             "/brand/mark-transparent.png", "/brand/background.png"}) {
        EXPECT_TRUE(built.contains(path)) << path;
    }
    // Eight characters of letters, digits, "_" or "-" after "index-", as in
    // "/assets/index-Bx7_a-9Z.js". regex_match must cover the whole path, so a name ending in
    // ".js.map" does not count.
    const std::regex hashed(R"(/assets/index-[A-Za-z0-9_-]{8}\.(js|css))");
    EXPECT_EQ(std::ranges::count_if(
                  built, [&](const std::string& path) { return std::regex_match(path, hashed); }),
              2);
}

// Every file the entry page names is in the table, and the page is the agreed shell of the app.
TEST(EmbeddedAssets, EntryPageNamesOnlyEmbeddedFiles) {
    const auto page = serve_asset(embedded_assets(), "/");
    ASSERT_TRUE(page);
    const std::string& html = page->body;
    // Literal fragments, so attribute order and white space matter, including the line breaks
    // around the root element.
    for (const char* part :
         {"<html lang=\"es\">", "<meta charset=\"UTF-8\" />",
          "content=\"width=device-width, initial-scale=1.0\"",
          "<meta name=\"theme-color\" content=\"#0750b7\" />", "href=\"/brand/icon.svg\"",
          "<script type=\"module\"", "<body>\n    <div id=\"root\"></div>\n  </body>"}) {
        EXPECT_NE(html.find(part), std::string::npos) << part;
    }
    EXPECT_NE(html.find("<title>" + std::string(product::name) + "</title>"), std::string::npos);
    // The "re" delimiter is needed because the pattern contains a parenthesis followed by a quote,
    // which would end a plain raw string. Only double-quoted values that begin with "/" are
    // captured.
    const std::regex reference(R"re((?:src|href)="(/[^"]*)")re");
    int references = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), reference);
         it != std::sregex_iterator(); ++it) {
        ++references;
        // find reports a missing file as null, where serve_asset would hide it behind the entry
        // page.
        EXPECT_NE(embedded_assets().find((*it)[1].str()), nullptr) << (*it)[1].str();
    }
    // The exact count also keeps the loop from passing without having matched anything.
    EXPECT_EQ(references, 3);  // icon, script bundle, style sheet
}

}  // namespace
}  // namespace halvoren::app
