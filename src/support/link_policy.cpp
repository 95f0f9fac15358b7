#include "support/link_policy.hpp"

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "product_config.hpp"

namespace halvoren {

namespace {

constexpr std::string_view service_domain = product::SERVICE_DOMAIN;
static_assert(service_domain.size() == 12, "the service domain is a 12-character name");

// Byte comparison on the parser's output, where domain names are already in lower case.
bool is_service_host(std::string_view host) {
    if (host == service_domain) {
        return true;
    }
    return host.size() > service_domain.size() && host.ends_with(service_domain) &&
           host[host.size() - service_domain.size() - 1] == '.';
}

}  // namespace

Result<Url> parse_https_url(std::string_view text) {
    std::optional<Url> url = parse_url(text);
    if (!url) {
        return std::unexpected(command_error("La URL no es válida."));
    }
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
        return std::unexpected(command_error("El enlace no pertenece a Halvoren."));
    }
    return url;
}

}  // namespace halvoren
