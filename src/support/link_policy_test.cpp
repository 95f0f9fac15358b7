/*
 * Runs a table of addresses through both link checks and compares each outcome as a text, either
 * the refusal message or the marker for acceptance. The addresses carry a {d} mark that is filled
 * in from the product configuration, so the table holds for whatever domain is configured. A
 * second test looks at the contents of a returned URL and of an error.
 */
#include "support/link_policy.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "product_config.hpp"

namespace halvoren {
namespace {

constexpr std::string_view INVALID = "La URL no es válida.";
constexpr std::string_view NOT_HTTPS = "Solo se permiten direcciones HTTPS sin credenciales.";
constexpr std::string_view FOREIGN = "El enlace no pertenece a Halvoren.";
constexpr std::string_view ACCEPTED = "";

// The text with each "{d}" replaced by the service domain.
std::string with_domain(std::string_view pattern) {
    std::string text;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.substr(i, 3) == "{d}") {
            text += product::SERVICE_DOMAIN;
            // Two steps here and one from the loop pass over the three characters of the mark.
            i += 2;
        } else {
            text.push_back(pattern[i]);
        }
    }
    return text;
}

// Only ASCII letters change, so the digits, dots and slashes of an address stay as they are.
std::string upper_case(std::string_view text) {
    std::string output(text);
    for (char& c : output) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return output;
}

template <class T>
std::string outcome(const Result<T>& result) {
    // Folding success and failure into one text lets a single comparison cover both.
    return result ? std::string(ACCEPTED) : result.error().message;
}

struct PolicyCase {
    std::string text;
    std::string_view https_url;     // parse_https_url: accepted or the message
    std::string_view service_link;  // require_service_link: accepted or the message
};

TEST(LinkPolicy, AcceptsAndRefuses) {
    const PolicyCase cases[] = {
        {with_domain("https://{d}"), ACCEPTED, ACCEPTED},
        {with_domain("https://{d}/any/path?q=1&r=%20#frag"), ACCEPTED, ACCEPTED},
        {with_domain("https://www.{d}/"), ACCEPTED, ACCEPTED},
        {with_domain("https://a.b.c.{d}/x"), ACCEPTED, ACCEPTED},
        {upper_case(with_domain("HTTPS://{d}/PATH")), ACCEPTED, ACCEPTED},
        {with_domain("https://{d}:443/"), ACCEPTED, ACCEPTED},
        {with_domain("https://{d}./"), ACCEPTED, FOREIGN},
        {with_domain("https://x{d}/"), ACCEPTED, FOREIGN},
        {with_domain("https://{d}.example/"), ACCEPTED, FOREIGN},
        {with_domain("https://example.com/{d}"), ACCEPTED, FOREIGN},
        {"https://192.168.0.1/", ACCEPTED, FOREIGN},
        {"https://[::1]/", ACCEPTED, FOREIGN},
        {with_domain("https://user@{d}/"), NOT_HTTPS, NOT_HTTPS},
        {with_domain("https://user:secret@{d}/"), NOT_HTTPS, NOT_HTTPS},
        {with_domain("https://:secret@{d}/"), NOT_HTTPS, NOT_HTTPS},
        {with_domain("https://{d}@example.com/"), NOT_HTTPS, NOT_HTTPS},
        {with_domain("https://{d}:8443/"), NOT_HTTPS, NOT_HTTPS},
        {with_domain("http://{d}/"), NOT_HTTPS, NOT_HTTPS},
        {with_domain("wss://{d}/"), NOT_HTTPS, NOT_HTTPS},
        {"ftp://x/", NOT_HTTPS, NOT_HTTPS},
        {"foo:bar", NOT_HTTPS, NOT_HTTPS},
        {"", INVALID, INVALID},
        {"halvoren", INVALID, INVALID},
        {"https://f:999999/", INVALID, INVALID},
        {"https://exa mple.com/", INVALID, INVALID},
        {"https:///", INVALID, INVALID},
    };
    for (const PolicyCase& item : cases) {
        EXPECT_EQ(outcome(parse_https_url(item.text)), item.https_url) << item.text;
        EXPECT_EQ(outcome(require_service_link(item.text)), item.service_link) << item.text;
    }
}

TEST(LinkPolicy, ReturnsTheParsedUrl) {
    // Scheme and host come back in lower case and the default port 443 is dropped, while the path
    // keeps its capital A.
    const Result<Url> url =
        require_service_link("HTTPS://API." + upper_case(product::SERVICE_DOMAIN) + ":443/A?b#c");
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->href(), with_domain("https://api.{d}/A?b#c"));
    EXPECT_EQ(url->port_number, std::nullopt);

    const Result<Url> refused = parse_https_url("http://example.com/");
    ASSERT_FALSE(refused);
    // A refusal by the link rules sets neither of these optional fields; it carries just a
    // message.
    EXPECT_EQ(refused.error().status, std::nullopt);
    EXPECT_EQ(refused.error().captcha, std::nullopt);
}

}  // namespace
}  // namespace halvoren
