// A parser for absolute URLs following the WHATWG URL Standard, with the URL API's views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvoren {

// A parsed URL. Every text member is already percent-encoded as the parser leaves it.
struct Url {
    std::string scheme;         // lower case, without ':'
    std::string user_name;      // empty when absent
    std::string user_password;  // empty when absent
    // Serialised host: a domain in lower case, an IPv4 address, an IPv6 address in brackets,
    // an opaque host, or empty ("file:///x"). Absent for URLs without an authority.
    std::optional<std::string> host_text;
    std::optional<std::uint16_t> port_number;  // absent when not given or the scheme's default
    // A list of segments, or a single opaque text for URLs such as "mailto:x" whose path does
    // not start with "/".
    std::variant<std::vector<std::string>, std::string> path;
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'

    bool is_special() const;
    bool has_opaque_path() const;

    // The URL API's views.
    std::string href() const;
    std::string protocol() const;  // scheme with ':'
    std::string username() const;
    std::string password() const;
    std::string host() const;  // hostname with ":port" when there is a port
    std::string hostname() const;
    std::string port() const;  // empty when there is none
    std::string pathname() const;
    std::string search() const;  // "?query", or empty when the query is absent or empty
    std::string hash() const;    // "#fragment", or empty when the fragment is absent or empty

    friend bool operator==(const Url&, const Url&) = default;
};

// Parses an absolute URL (there is never a base URL). The input is UTF-8; ill-formed
// sequences count as U+FFFD. Nothing when the text is not a URL.
std::optional<Url> parse_url(std::string_view input);

// The host parser: the serialised host, or nothing on failure. `special` selects domain, IPv4
// and IDNA processing; otherwise the input is an opaque host. The input is valid UTF-8 without
// tab or newline.
std::optional<std::string> parse_host(std::string_view input, bool special);

// "Domain to ASCII" on an already percent-decoded domain (UTF-8): IDNA processing through
// UTS #46 (an all-ASCII domain is only lowercased), then the checks for an empty result and
// forbidden domain code points. Nothing on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace halvoren
