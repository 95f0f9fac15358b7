#include "support/link_policy.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "product_config.hpp"

namespace halvoren {
namespace {

constexpr std::string_view invalid = "La URL no es válida.";
constexpr std::string_view not_https = "Solo se permiten direcciones HTTPS sin credenciales.";
constexpr std::string_view foreign = "El enlace no pertenece a Halvoren.";
constexpr std::string_view accepted = "";

// The text with each "{d}" replaced by the service domain.
std::string with_domain(std::string_view pattern) {
    std::string text;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.substr(i, 3) == "{d}") {
            text += product::SERVICE_DOMAIN;
            i += 2;
        } else {
            text.push_back(pattern[i]);
        }
    }
    return text;
}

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
    return result ? std::string(accepted) : result.error().message;
}

struct PolicyCase {
    std::string text;
    std::string_view https_url;     // parse_https_url: accepted or the message
    std::string_view service_link;  // require_service_link: accepted or the message
};

TEST(LinkPolicy, AcceptsAndRefuses) {
    const PolicyCase cases[] = {
        {with_domain("https://{d}"), accepted, accepted},
        {with_domain("https://{d}/any/path?q=1&r=%20#frag"), accepted, accepted},
        {with_domain("https://www.{d}/"), accepted, accepted},
        {with_domain("https://a.b.c.{d}/x"), accepted, accepted},
        {upper_case(with_domain("HTTPS://{d}/PATH")), accepted, accepted},
        {with_domain("https://{d}:443/"), accepted, accepted},
        {with_domain("https://{d}./"), accepted, foreign},
        {with_domain("https://x{d}/"), accepted, foreign},
        {with_domain("https://{d}.example/"), accepted, foreign},
        {with_domain("https://example.com/{d}"), accepted, foreign},
        {"https://192.168.0.1/", accepted, foreign},
        {"https://[::1]/", accepted, foreign},
        {with_domain("https://user@{d}/"), not_https, not_https},
        {with_domain("https://user:secret@{d}/"), not_https, not_https},
        {with_domain("https://:secret@{d}/"), not_https, not_https},
        {with_domain("https://{d}@example.com/"), not_https, not_https},
        {with_domain("https://{d}:8443/"), not_https, not_https},
        {with_domain("http://{d}/"), not_https, not_https},
        {with_domain("wss://{d}/"), not_https, not_https},
        {"ftp://x/", not_https, not_https},
        {"foo:bar", not_https, not_https},
        {"", invalid, invalid},
        {"halvoren", invalid, invalid},
        {"https://f:999999/", invalid, invalid},
        {"https://exa mple.com/", invalid, invalid},
        {"https:///", invalid, invalid},
    };
    for (const PolicyCase& item : cases) {
        EXPECT_EQ(outcome(parse_https_url(item.text)), item.https_url) << item.text;
        EXPECT_EQ(outcome(require_service_link(item.text)), item.service_link) << item.text;
    }
}

TEST(LinkPolicy, ReturnsTheParsedUrl) {
    const Result<Url> url =
        require_service_link("HTTPS://API." + upper_case(product::SERVICE_DOMAIN) + ":443/A?b#c");
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->href(), with_domain("https://api.{d}/A?b#c"));
    EXPECT_EQ(url->port_number, std::nullopt);

    const Result<Url> refused = parse_https_url("http://example.com/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, std::nullopt);
    EXPECT_EQ(refused.error().captcha, std::nullopt);
}

}  // namespace
}  // namespace halvoren
