#include "catalog/builtin_catalog.hpp"

#include <utility>

#include "builtin_catalog_text.hpp"

namespace halvoren {

Result<Catalog> read_builtin_catalog(std::string_view text) {
    auto catalog = parse_catalog(text);
    if (!catalog) {
        // Only a faulty build gets here; the reader's own description is of no use to the user.
        return fail("El catálogo incluido no es válido.");
    }
    return std::move(*catalog);
}

Result<Catalog> builtin_catalog() { return read_builtin_catalog(embedded::BUILTIN_CATALOG_TEXT); }

}  // namespace halvoren
