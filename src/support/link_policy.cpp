/*
 * Applies the link rules in two stages, with require_service_link adding a host check to the URL
 * that parse_https_url has accepted; both return the parsed URL.
 */
#include "support/link_policy.hpp"

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "product_config.hpp"

namespace halvoren {

namespace {

constexpr std::string_view SERVICE_DOMAIN = product::SERVICE_DOMAIN;
static_assert(SERVICE_DOMAIN.size() == 12, "the service domain is a 12-character name");

// Byte comparison on the parser's output, where domain names are already in lower case.
bool is_service_host(std::string_view host) {
    if (host == SERVICE_DOMAIN) {
        return true;
    }
    return host.size() > SERVICE_DOMAIN.size() && host.ends_with(SERVICE_DOMAIN) &&
           host[host.size() - SERVICE_DOMAIN.size() - 1] == '.';
}

}  // namespace

Result<Url> parse_https_url(std::string_view text) {
    std::optional<Url> url = parse_url(text);
    if (!url) {
        return fail("La URL no es válida.");
    }
    // Requiring a host here is what lets require_service_link dereference host_text without a
    // check.
    const bool plain_https = url->scheme == "https" && url->host_text.has_value() &&
                             url->user_name.empty() && url->user_password.empty() &&
                             (!url->port_number || *url->port_number == 443);
    if (!plain_https) {
        return std::unexpected(
            command_error("Solo se permiten direcciones HTTPS sin credenciales."));
    }
    return std::move(*url);
}

Result<Url> require_service_link(std::string_view text) {
    Url url = HALVOREN_TRY(parse_https_url(text));
    if (!is_service_host(*url.host_text)) {
        return fail("El enlace no pertenece a Halvoren.");
    }
    return url;
}

}  // namespace halvoren
