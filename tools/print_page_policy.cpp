// Prints the Content-Security-Policy header value that the shell sends with the entry page, so
// the page's browser tests serve the built page under the product's own policy.
//   print_page_policy > page-policy.txt
#include <iostream>
#include <optional>

#include "app/app_context.hpp"
#include "app/asset_table.hpp"

int main() {
    using namespace halvoren::app;
    const AssetTable& assets = embedded_assets();
    const std::optional<ServedAsset> served = serve_asset(assets, "/index.html");
    if (!served || !served->is_html) {
        std::cerr << "print_page_policy: the embedded page has no HTML entry page\n";
        return 1;
    }
    const AppContext context = build_app_context(assets, {});
    std::cout << page_content_policy(context) << '\n';
    return std::cout.flush() ? 0 : 1;
}
