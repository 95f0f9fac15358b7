// The two checks every address passes before the launcher trusts it.
#pragma once

#include <string_view>

#include "core/command_error.hpp"
#include "support/url.hpp"

namespace halvoren {

// An https URL with a host, no user name, no password and no port other than 443.
// "La URL no es válida." when the text is not a URL; "Solo se permiten direcciones HTTPS sin
// credenciales." when it is one of another kind.
Result<Url> parse_https_url(std::string_view text);

// parse_https_url, and the host is the service domain or a name below it; otherwise
// "El enlace no pertenece a Halvoren.". Path, query and fragment are not looked at.
Result<Url> require_service_link(std::string_view text);

}  // namespace halvoren
