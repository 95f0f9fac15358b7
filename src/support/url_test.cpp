#include "support/url.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvoren {
namespace {

struct KnownException {
    std::string_view input;
    std::string_view reason;
};

// Cases of the conformance data that are allowed to fail, each with why. Debian 12's ICU 72
// carries the Unicode 15.0 IDNA mapping table; the data follows later tables.
constexpr std::array<KnownException, 0> KNOWN_URLTESTDATA_EXCEPTIONS{};
constexpr std::array<KnownException, 7> KNOWN_TOASCII_EXCEPTIONS{{
    {"look\u180Eout.net", "ICU 72 disallows U+180E; the Unicode 16.0 IDNA table ignores it"},
    {"look\u206Bout.net", "ICU 72 disallows U+206B; the Unicode 16.0 IDNA table ignores it"},
    {"\u04C0.com", "ICU 72 disallows U+04C0; the Unicode 16.0 IDNA table maps it to U+04CF"},
    {"\U0002F868.com", "ICU 72 disallows U+2F868; the Unicode 15.1 IDNA table maps it to U+36FC"},
    {"\u2183.com", "ICU 72 disallows U+2183; the Unicode 16.0 IDNA table maps it to U+2184"},
    {"\u1E9E.com", "ICU 72 maps U+1E9E to \"ss\"; the Unicode 15.1 IDNA table maps it to U+00DF"},
    {"\u1E9E.foo.com",
     "ICU 72 maps U+1E9E to \"ss\"; the Unicode 15.1 IDNA table maps it to U+00DF"},
}};

nlohmann::json load_fixture(std::string_view name) {
    std::ifstream file(std::string(HALVOREN_FIXTURES_DIR) + "/url/" + std::string(name),
                       std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
}

// The input with control bytes escaped, for messages.
std::string printable(std::string_view text) {
    std::string output;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            std::array<char, 8> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\x%02X", byte);
            output += escaped.data();
        } else {
            output.push_back(c);
        }
    }
    return "\"" + output + "\"";
}

template <std::size_t N>
const KnownException* find_known(const std::array<KnownException, N>& known,
                                 std::string_view input) {
    for (const KnownException& entry : known) {
        if (entry.input == input) {
            return &entry;
        }
    }
    return nullptr;
}

// Empty when the parse matches the expected record, else what differs.
std::string check_url_case(const nlohmann::json& expected) {
    const auto input = expected.at("input").get<std::string>();
    const std::optional<Url> url = parse_url(input);
    if (expected.contains("failure") && expected.at("failure").get<bool>()) {
        return url ? "parsed as " + url->href() + ", expected failure" : "";
    }
    if (!url) {
        return "failed, expected " + expected.at("href").get<std::string>();
    }
    const std::array<std::pair<const char*, std::string>, 10> actual{{
        {"href", url->href()},
        {"protocol", url->protocol()},
        {"username", url->username()},
        {"password", url->password()},
        {"host", url->host()},
        {"hostname", url->hostname()},
        {"port", url->port()},
        {"pathname", url->pathname()},
        {"search", url->search()},
        {"hash", url->hash()},
    }};
    std::string problems;
    for (const auto& [name, value] : actual) {
        const auto want = expected.at(name).get<std::string>();
        if (value != want) {
            problems += std::string(name) + " is " + printable(value) + ", expected " +
                        printable(want) + "; ";
        }
    }
    return problems;
}

std::string check_toascii_case(const nlohmann::json& expected) {
    const auto input = expected.at("input").get<std::string>();
    const std::optional<std::string> direct = domain_to_ascii(input);
    const std::optional<Url> url = parse_url("https://" + input + "/x");
    if (expected.at("output").is_null()) {
        std::string problems;
        if (direct) {
            problems += "domain_to_ascii gave " + printable(*direct) + "; ";
        }
        if (url) {
            problems += "the URL parsed as " + url->href() + "; ";
        }
        return problems;
    }
    const auto want = expected.at("output").get<std::string>();
    std::string problems;
    if (direct != want) {
        problems += "domain_to_ascii gave " + (direct ? printable(*direct) : "failure") + "; ";
    }
    if (!url) {
        problems += "the URL failed; ";
    } else if (url->host() != want || url->hostname() != want || url->pathname() != "/x" ||
               url->href() != "https://" + want + "/x") {
        problems += "the URL parsed as " + url->href() + "; ";
    }
    return problems.empty() ? "" : problems + "expected " + printable(want);
}

// Runs every selected case; a failing case must be a known exception, and a known exception
// must still fail.
template <std::size_t N, class Select, class Check>
void run_conformance(std::string_view label, const nlohmann::json& cases, Select select,
                     Check check, const std::array<KnownException, N>& known) {
    ASSERT_TRUE(cases.is_array()) << label << ": the data file did not load";
    int total = 0;
    int passed = 0;
    for (const nlohmann::json& item : cases) {
        if (!item.is_object() || !select(item)) {
            continue;  // string entries are comments
        }
        ++total;
        const auto input = item.at("input").get<std::string>();
        const std::string problem = check(item);
        const KnownException* exception = find_known(known, input);
        if (problem.empty()) {
            ++passed;
            if (exception != nullptr) {
                ADD_FAILURE() << label << " " << printable(input)
                              << " passes now: drop it from the known exceptions";
            }
        } else if (exception != nullptr) {
            std::cout << label << " known exception " << printable(input) << ": "
                      << exception->reason << "\n";
        } else {
            ADD_FAILURE() << label << " " << printable(input) << ": " << problem;
        }
    }
    ASSERT_GT(total, 0) << label << ": no cases selected";
    std::cout << label << ": " << passed << "/" << total << " passed\n";
}

TEST(UrlConformance, UrlTestDataWithoutBase) {
    run_conformance(
        "urltestdata (null base)", load_fixture("urltestdata.json"),
        [](const nlohmann::json& item) {
            return item.contains("base") && item.at("base").is_null();
        },
        check_url_case, KNOWN_URLTESTDATA_EXCEPTIONS);
}

TEST(UrlConformance, ToAscii) {
    run_conformance(
        "toascii", load_fixture("toascii.json"), [](const nlohmann::json&) { return true; },
        check_toascii_case, KNOWN_TOASCII_EXCEPTIONS);
}

struct HrefCase {
    std::string_view input;
    std::optional<std::string_view> href;  // nothing: the input is not a URL
};

void expect_hrefs(const std::vector<HrefCase>& cases) {
    for (const HrefCase& item : cases) {
        const std::optional<Url> url = parse_url(item.input);
        if (!item.href) {
            EXPECT_FALSE(url) << printable(item.input) << " parsed as " << url->href();
        } else if (!url) {
            ADD_FAILURE() << printable(item.input) << " failed, expected " << *item.href;
        } else {
            EXPECT_EQ(url->href(), *item.href) << printable(item.input);
        }
    }
}

TEST(UrlParser, IllFormedUtf8CountsAsReplacementCharacters) {
    using namespace std::string_view_literals;
    expect_hrefs({
        {"https://x/\xFF"sv, "https://x/%EF%BF%BD"},
        {"https://x/\xE2\x82"sv, "https://x/%EF%BF%BD"},  // cut short at the end
        {"https://x/\xE2\x82z"sv, "https://x/%EF%BF%BDz"},
        {"https://x/\xC0\x80"sv, "https://x/%EF%BF%BD%EF%BF%BD"},               // overlong form
        {"https://x/\xED\xA0\x80"sv, "https://x/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // surrogate
        {"https://x/?\xF5#\xF8"sv, "https://x/?%EF%BF%BD#%EF%BF%BD"},
        {"https://x/a\0b"sv, "https://x/a%00b"},
        {"sc://\xFF/"sv, "sc://%EF%BF%BD/"},
        {"https://\xFF/"sv, std::nullopt},
        {"https://%FF/"sv, std::nullopt},  // decodes to U+FFFD, which IDNA refuses
        {"\xFFhttps://x/"sv, std::nullopt},
    });
}

TEST(UrlParser, Ipv4NumberForms) {
    expect_hrefs({
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://017700000001/", "http://127.0.0.1/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://127.0.1/", "http://127.0.0.1/"},
        {"http://1.2.65535/", "http://1.2.255.255/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://0x/", "http://0.0.0.0/"},
        {"http://4294967295/", "http://255.255.255.255/"},
        {"http://%31%32%37.1/", "http://127.0.0.1/"},
        {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.1/", "http://127.0.0.1/"},  // full width
        {"sc://127.1/", "sc://127.1/"},  // an opaque host is no address
        {"http://4294967296/", std::nullopt},
        {"http://1.2.65536/", std::nullopt},
        {"http://999999999999999999999999999999/", std::nullopt},
        {"http://1.08/", std::nullopt},
        {"http://example.0x10/", std::nullopt},
    });
}

TEST(UrlParser, Ipv6ParsingAndSerialisation) {
    expect_hrefs({
        {"http://[::]/", "http://[::]/"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},       // the longest run
        {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},     // the first of equal runs
        {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},  // one zero stays
        {"http://[ABCD:EF01::0001]/", "http://[abcd:ef01::1]/"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        {"http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:102:304]/"},
        {"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
        {"http://[1:2:3:4:5:6:7]/", std::nullopt},
        {"http://[::1::]/", std::nullopt},
        {"http://[12345::]/", std::nullopt},
        {"http://[:1]/", std::nullopt},
        {"http://[1:]/", std::nullopt},
        {"http://[::1.2.3]/", std::nullopt},
        {"http://[::01.2.3.4]/", std::nullopt},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]/", std::nullopt},
        {"http://[::1]x/", std::nullopt},
    });
}

TEST(UrlParser, Ports) {
    expect_hrefs({
        {"http://x:0080/", "http://x/"},
        {"https://x:443", "https://x/"},
        {"wss://x:443/", "wss://x/"},
        {"ftp://x:21/", "ftp://x/"},
        {"http://x:/", "http://x/"},
        {"http://x:65535/", "http://x:65535/"},
        {"http://x:00000000000000000000000000000000000000008080/", "http://x:8080/"},
        {"sc://x:80/", "sc://x:80/"},
        {"file://x:80/", std::nullopt},
        {"http://x:65536/", std::nullopt},
        {"http://x:99999999999999999999999/", std::nullopt},
        {"http://x:8a/", std::nullopt},
    });
}

std::string repeat(std::string_view text, int count) {
    std::string output;
    for (int i = 0; i < count; ++i) {
        output += text;
    }
    return output;
}

// Long names reach ICU in pieces; the Bidi rule must still bind labels across pieces.
TEST(DomainToAscii, LongNamesBehaveAsOne) {
    const std::string many = repeat("\xC3\xA9.", 400);  // "é." 400 times: several pieces
    const std::string many_ascii = repeat("xn--9ca.", 400);
    const struct {
        std::string domain;
        std::optional<std::string> ascii;
    } cases[] = {
        {many + "com", many_ascii + "com"},
        {"\xD9\x8A." + many + "com", "xn--mhb." + many_ascii + "com"},  // U+064A first
        {"\xD9\x8A." + many + "1", std::nullopt},  // a label starting with a digit
        {"1." + many + "\xD9\x8A", std::nullopt},
        {many + "a\xE2\x80\x8D", std::nullopt},  // a joiner out of context
    };
    for (const auto& item : cases) {
        EXPECT_EQ(domain_to_ascii(item.domain), item.ascii) << item.domain.substr(0, 12);
    }
}

TEST(UrlParser, FillsTheRecord) {
    const std::optional<Url> url =
        parse_url(" HTTPS://us%65r:p@ss@EXAMPLE.com:443/a/../b/%2E/c?q#f\n");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->user_name, "us%65r");
    EXPECT_EQ(url->user_password, "p%40ss");
    EXPECT_EQ(url->host_text, "example.com");
    EXPECT_EQ(url->port_number, std::nullopt);
    EXPECT_EQ(
        url->path,
        (std::variant<std::vector<std::string>, std::string>(std::vector<std::string>{"b", "c"})));
    EXPECT_EQ(url->query, "q");
    EXPECT_EQ(url->fragment, "f");
    EXPECT_FALSE(url->has_opaque_path());
    EXPECT_EQ(url->href(), "https://us%65r:p%40ss@example.com/b/c?q#f");

    const std::optional<Url> mail = parse_url("mailto:Someone@Example.com");
    ASSERT_TRUE(mail);
    EXPECT_TRUE(mail->has_opaque_path());
    EXPECT_FALSE(mail->is_special());
    EXPECT_EQ(mail->host_text, std::nullopt);
    EXPECT_EQ(mail->pathname(), "Someone@Example.com");
    EXPECT_EQ(mail->host(), "");
}

}  // namespace
}  // namespace halvoren
