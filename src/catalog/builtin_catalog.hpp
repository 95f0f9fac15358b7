// The catalog the program carries: the current catalog until a signed one verifies, and the
// source of the pinned application. It is never trusted and lists no releases.
#pragma once

#include <string_view>

#include "catalog/records.hpp"
#include "core/command_error.hpp"

namespace halvoren {

// Reads the embedded text with the strict Catalog reader and none of the signed catalog's
// checks. "El catálogo incluido no es válido." when it does not read.
Result<Catalog> builtin_catalog();

// The same for a given text; lets tests show what a faulty build would give.
Result<Catalog> read_builtin_catalog(std::string_view text);

}  // namespace halvoren
