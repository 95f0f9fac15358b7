// The basic URL parser of the WHATWG URL Standard, for absolute URLs, and its serialiser.
#include "support/url.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace halvoren {

namespace {

// Lies outside 0 to 255, the range of input bytes, so even a NUL byte in the input is not mistaken
// for the end.
constexpr int END_OF_INPUT = -1;

// Takes an int so that END_OF_INPUT can be passed without a check beforehand; it is simply not a
// letter.
bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

// For code points already known to be ASCII.
char ascii_lower(int c) { return ascii::lower(static_cast<char>(c)); }

// Only `a` is lowercased, so `b` must already be in lower case: "%2E" matches "%2e", but not the
// other way round.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) != b[i]) {
            return false;
        }
    }
    return true;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// "file" is special yet has no default port, so it gets nothing, just like a scheme that is not
// special.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    return std::nullopt;
}

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// The sets build on each other: special_query and path extend query, and userinfo extends path,
// while fragment stands apart and leaves '#' alone. Control bytes, DEL and non-ASCII bytes are in
// all of them. '%' is in none, so an escape already in the input, such as "%41", passes through
// unchanged instead of being encoded twice.
bool in_encode_set(unsigned char byte, EncodeSet set) {
    if (byte <= 0x1F || byte >= 0x7F) {
        return true;
    }
    const char c = static_cast<char>(byte);
    switch (set) {
    case EncodeSet::c0_control:
        return false;
    case EncodeSet::fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
        return in_encode_set(byte, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
        return in_encode_set(byte, EncodeSet::query) || c == '?' || c == '^' || c == '`' ||
               c == '{' || c == '}';
    case EncodeSet::userinfo:
        return in_encode_set(byte, EncodeSet::path) || c == '/' || c == ':' || c == ';' ||
               c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '|';
    }
    return true;
}

// Input bytes are UTF-8, so encoding a code point byte by byte gives its UTF-8 percent-encoding.
void append_encoded(std::string& output, char c, EncodeSet set) {
    static constexpr std::string_view hex = "0123456789ABCDEF";
    // Without the unsigned conversion, a non-ASCII byte could be negative where char is signed and
    // index outside the digit table. "é" is the bytes C3 A9 and becomes "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    if (in_encode_set(byte, set)) {
        output.push_back('%');
        output.push_back(hex[byte >> 4]);
        output.push_back(hex[byte & 0xF]);
    } else {
        output.push_back(c);
    }
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string clean_input(std::string_view input) {
    std::size_t begin = 0;
    std::size_t end = input.size();
    // Input made up only of such bytes stops at `end` and yields an empty string, which the parser
    // then refuses for lack of a scheme. Spaces inside the text stay: "\n a\tb c " becomes "ab c".
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) {
        --end;
    }
    std::string output;
    output.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') {
            output.push_back(input[i]);
        }
    }
    return output;
}

bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
    return is_windows_drive_letter(text) && text[1] == ':';
}

// The path state leaves '%' unencoded, so an escaped dot reaches this test as written and has to
// be recognised in that spelling too.
bool is_single_dot_segment(std::string_view segment) {
    return segment == "." || equals_ascii_case_insensitive(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
    return segment == ".." || equals_ascii_case_insensitive(segment, ".%2e") ||
           equals_ascii_case_insensitive(segment, "%2e.") ||
           equals_ascii_case_insensitive(segment, "%2e%2e");
}

enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// A state machine over the bytes of the cleaned input. Each state reads one byte, changes url_,
// buffer_ or the flags, and may choose the next state or move pointer_. An object serves for one
// run, since run() moves the result out.
class Parser {
public:
    explicit Parser(std::string input) : input_(std::move(input)) {}

    std::optional<Url> run() {
        for (;;) {
            if (!step(current())) {
                return std::nullopt;
            }
            if (pointer_ >= size()) {
                return std::move(url_);
            }
            ++pointer_;
        }
    }

private:
    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(input_.size()); }

    // Out-of-range indexes are allowed, which lets the lookahead past the last byte work without
    // checks at the call sites.
    int at(std::ptrdiff_t index) const {
        return index >= 0 && index < size()
                   ? static_cast<unsigned char>(input_[static_cast<std::size_t>(index)])
                   : END_OF_INPUT;
    }

    int current() const { return at(pointer_); }

    bool remaining_starts_with(char c) const { return at(pointer_ + 1) == c; }

    // Valid only while the path is a list, which it is by default; std::get throws once the scheme
    // state has made it an opaque string.
    std::vector<std::string>& segments() { return std::get<std::vector<std::string>>(url_.path); }

    void shorten_path() {
        auto& path = segments();
        if (url_.scheme == "file" && path.size() == 1 &&
            is_normalized_windows_drive_letter(path[0])) {
            return;
        }
        if (!path.empty()) {
            path.pop_back();
        }
    }

    // Runs one state on code point c; false when the input is not a URL.
    bool step(int c) {
        switch (state_) {
        case State::scheme_start:
            if (!is_ascii_alpha(c)) {
                return false;  // a relative reference, and there is no base URL
            }
            buffer_.push_back(ascii_lower(c));
            state_ = State::scheme;
            return true;

        case State::scheme:
            if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer_.push_back(ascii_lower(c));
                return true;
            }
            if (c != ':') {
                return false;
            }
            // A moved-from string has an unspecified value, hence the explicit clear before the
            // next state collects into it.
            url_.scheme = std::move(buffer_);
            buffer_.clear();
            special_ = is_special_scheme(url_.scheme);
            // Tested before special_, because "file" is special as well and would otherwise take
            // the ordinary authority route.
            if (url_.scheme == "file") {
                state_ = State::file;
            } else if (special_) {
                state_ = State::special_authority_slashes;
            } else if (remaining_starts_with('/')) {
                state_ = State::path_or_authority;
                // Steps over the slash, so path_or_authority looks at the byte after it: a second
                // slash starts an authority, anything else is the path's first byte.
                ++pointer_;
            } else {
                // Switches the variant to its string alternative, which opaque_path_step relies
                // on. "mailto:x" comes this way.
                url_.path = std::string();
                state_ = State::opaque_path;
            }
            return true;

        case State::special_authority_slashes:
            state_ = State::special_authority_ignore_slashes;
            if (c == '/' && remaining_starts_with('/')) {
                ++pointer_;
            } else {
                --pointer_;
            }
            return true;

        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state_ = State::authority;
                --pointer_;
            }
            return true;

        case State::path_or_authority:
            if (c == '/') {
                state_ = State::authority;
            } else {
                state_ = State::path;
                --pointer_;
            }
            return true;

        case State::authority:
            return authority_step(c);

        case State::host:
            return host_step(c);

        case State::port:
            return port_step(c);

        case State::file:
            url_.host_text = std::string();
            if (c == '/' || c == '\\') {
                state_ = State::file_slash;
            } else {
                state_ = State::path;
                --pointer_;
            }
            return true;

        case State::file_slash:
            if (c == '/' || c == '\\') {
                state_ = State::file_host;
            } else {
                state_ = State::path;
                --pointer_;
            }
            return true;

        case State::file_host:
            return file_host_step(c);

        case State::path_start:
            if (special_) {
                state_ = State::path;
                if (c != '/' && c != '\\') {
                    --pointer_;
                }
            } else if (c == '?') {
                url_.query = std::string();
                state_ = State::query;
            } else if (c == '#') {
                url_.fragment = std::string();
                state_ = State::fragment;
            } else if (c != END_OF_INPUT) {
                state_ = State::path;
                if (c != '/') {
                    --pointer_;
                }
            }
            return true;

        case State::path:
            path_step(c);
            return true;

        case State::opaque_path:
            opaque_path_step(c);
            return true;

        case State::query:
            if (c == '#') {
                url_.fragment = std::string();
                state_ = State::fragment;
            } else if (c != END_OF_INPUT) {
                // An apostrophe is encoded only for special schemes; "a:b?'" keeps it.
                append_encoded(*url_.query, static_cast<char>(c),
                               special_ ? EncodeSet::special_query : EncodeSet::query);
            }
            return true;

        case State::fragment:
            if (c != END_OF_INPUT) {
                append_encoded(*url_.fragment, static_cast<char>(c), EncodeSet::fragment);
            }
            return true;
        }
        return false;
    }

    // Collects bytes until it is known whether they are credentials or the host: an '@' makes them
    // credentials, a delimiter makes them host and port, to be read again by the host state.
    bool authority_step(int c) {
        if (c == '@') {
            if (at_sign_seen_) {
                buffer_.insert(0, "%40");
            }
            at_sign_seen_ = true;
            for (const char b : buffer_) {
                // Only the first ':' separates name from password; later ones are encoded.
                // "u:p:q@" gives the name "u" and the password "p%3Aq". The flag outlives this
                // call, so text after a further '@' still goes to the password.
                if (b == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                append_encoded(password_token_seen_ ? url_.user_password : url_.user_name, b,
                               EncodeSet::userinfo);
            }
            buffer_.clear();
        } else if (c == END_OF_INPUT || c == '/' || c == '?' || c == '#' ||
                   (special_ && c == '\\')) {
            if (at_sign_seen_ && buffer_.empty()) {
                return false;
            }
            pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::host;
        } else {
            buffer_.push_back(static_cast<char>(c));
        }
        return true;
    }

    bool host_step(int c) {
        // Inside brackets a ':' is part of an IPv6 address, so in "[::1]:80" only the last one
        // starts the port.
        if (c == ':' && !inside_brackets_) {
            if (buffer_.empty()) {
                return false;
            }
            auto host = parse_host(buffer_, special_);
            if (!host) {
                return false;
            }
            url_.host_text = std::move(*host);
            buffer_.clear();
            state_ = State::port;
        } else if (c == END_OF_INPUT || c == '/' || c == '?' || c == '#' ||
                   (special_ && c == '\\')) {
            // Lets path_start see the same delimiter, which decides between path, query and
            // fragment.
            --pointer_;
            // A special URL needs a host; for other schemes an empty buffer goes on to parse_host.
            if (special_ && buffer_.empty()) {
                return false;
            }
            auto host = parse_host(buffer_, special_);
            if (!host) {
                return false;
            }
            url_.host_text = std::move(*host);
            buffer_.clear();
            state_ = State::path_start;
        } else {
            if (c == '[') {
                inside_brackets_ = true;
            } else if (c == ']') {
                inside_brackets_ = false;
            }
            buffer_.push_back(static_cast<char>(c));
        }
        return true;
    }

    bool port_step(int c) {
        if (is_ascii_digit(c)) {
            buffer_.push_back(static_cast<char>(c));
            return true;
        }
        if (c == END_OF_INPUT || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
            if (!buffer_.empty()) {
                std::uint32_t port = 0;  // leading zeros allowed, any number of them
                for (const char digit : buffer_) {
                    port = port * 10 + static_cast<std::uint32_t>(digit - '0');
                    // Checked after each digit, so the value is at most 65535 before the next
                    // multiplication and cannot overflow 32 bits however many digits follow.
                    if (port > 0xFFFF) {
                        return false;
                    }
                }
                const auto value = static_cast<std::uint16_t>(port);
                url_.port_number = value == default_port(url_.scheme)
                                       ? std::nullopt
                                       : std::optional<std::uint16_t>(value);
                buffer_.clear();
            }
            state_ = State::path_start;
            --pointer_;
            return true;
        }
        return false;
    }

    // Reads the whole host of a file URL. A ':' is no delimiter here, so it stays in the buffer,
    // both for a drive letter such as "C:" and for text that goes to parse_host.
    bool file_host_step(int c) {
        if (c != END_OF_INPUT && c != '/' && c != '\\' && c != '?' && c != '#') {
            buffer_.push_back(static_cast<char>(c));
            return true;
        }
        --pointer_;
        if (is_windows_drive_letter(buffer_)) {
            // "file://C|/x": the drive letter is the path's first segment, not a host; the
            // buffer carries it into the path state.
            state_ = State::path;
        } else if (buffer_.empty()) {
            url_.host_text = std::string();
            state_ = State::path_start;
        } else {
            auto host = parse_host(buffer_, true);
            if (!host) {
                return false;
            }
            if (*host == "localhost") {
                host->clear();
            }
            url_.host_text = std::move(*host);
            buffer_.clear();
            state_ = State::path_start;
        }
        return true;
    }

    // Gathers one segment in encoded form and closes it at a slash, '?', '#' or the end. Dot
    // segments are resolved at that moment, so they never enter the list.
    void path_step(int c) {
        const bool slash = c == '/' || (special_ && c == '\\');
        if (!(c == END_OF_INPUT || slash || c == '?' || c == '#')) {
            append_encoded(buffer_, static_cast<char>(c), EncodeSet::path);
            return;
        }
        if (is_double_dot_segment(buffer_)) {
            shorten_path();
            // A ".." that ends the path leaves a trailing slash behind: "/a/b/.." removes "b" and
            // adds an empty segment, giving "/a/". When a slash follows, the next segment provides
            // the ending itself.
            if (!slash) {
                segments().emplace_back();
            }
        } else if (is_single_dot_segment(buffer_)) {
            // In the same way "/a/." becomes "/a/", while "/a/./b" becomes "/a/b".
            if (!slash) {
                segments().emplace_back();
            }
        } else {
            if (url_.scheme == "file" && segments().empty() && is_windows_drive_letter(buffer_)) {
                buffer_[1] = ':';
            }
            segments().push_back(std::move(buffer_));
        }
        // Needed after the dot branches too, which leave their text in the buffer; it would
        // otherwise run into the next segment.
        buffer_.clear();
        if (c == '?') {
            url_.query = std::string();
            state_ = State::query;
        } else if (c == '#') {
            url_.fragment = std::string();
            state_ = State::fragment;
        }
    }

    void opaque_path_step(int c) {
        auto& path = std::get<std::string>(url_.path);
        if (c == '?') {
            url_.query = std::string();
            state_ = State::query;
        } else if (c == '#') {
            url_.fragment = std::string();
            state_ = State::fragment;
        } else if (c == ' ') {
            // A space right before the query or fragment is encoded so that removing those
            // later cannot leave the path ending in a space.
            const int next = at(pointer_ + 1);
            // Only the last space of a run is encoded: two spaces before '?' become " %20". Spaces
            // at the very end of the input are already gone through clean_input.
            path += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != END_OF_INPUT) {
            append_encoded(path, static_cast<char>(c), EncodeSet::c0_control);
        }
    }

    std::string input_;
    // Index of the byte being read. run() adds one after each step, so a state that lowers it by
    // one has the same byte read again by the state it selects.
    std::ptrdiff_t pointer_ = 0;
    State state_ = State::scheme_start;
    // Shared by the states for the scheme, credentials, host, port digits and the current path
    // segment. Each use must leave it empty for the next, except where file_host_step passes a
    // drive letter on to the path state.
    std::string buffer_;
    // Set once the scheme is complete; from then on it decides whether '\\' counts as a slash,
    // among other things.
    bool special_ = false;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    Url url_;
};

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

bool Url::has_opaque_path() const { return std::holds_alternative<std::string>(path); }

std::string Url::href() const {
    std::string output = protocol();
    if (host_text) {
        output += "//";
        // A password without a user name still needs the '@' part, written as ":p@".
        if (!user_name.empty() || !user_password.empty()) {
            output += user_name;
            if (!user_password.empty()) {
                output += ':';
                output += user_password;
            }
            output += '@';
        }
        output += host();
    } else if (const auto* segments = std::get_if<std::vector<std::string>>(&path);
               segments != nullptr && segments->size() > 1 && segments->front().empty()) {
        // "/." keeps a path starting with "//" from reading as an authority.
        output += "/.";
    }
    output += pathname();
    if (query) {
        output += '?';
        output += *query;
    }
    if (fragment) {
        output += '#';
        output += *fragment;
    }
    return output;
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::username() const { return user_name; }

std::string Url::password() const { return user_password; }

std::string Url::host() const {
    if (!host_text) {
        return {};
    }
    return port_number ? *host_text + ":" + std::to_string(*port_number) : *host_text;
}

std::string Url::hostname() const { return host_text.value_or(std::string()); }

std::string Url::port() const { return port_number ? std::to_string(*port_number) : std::string(); }

// An opaque path is returned as it stands. In a list each segment gets a '/' in front, so one
// empty segment gives "/" and an empty list gives "".
std::string Url::pathname() const {
    if (const auto* opaque = std::get_if<std::string>(&path)) {
        return *opaque;
    }
    std::string output;
    for (const std::string& segment : std::get<std::vector<std::string>>(path)) {
        output += '/';
        output += segment;
    }
    return output;
}

std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }

std::string Url::hash() const {
    return fragment && !fragment->empty() ? "#" + *fragment : std::string();
}

std::optional<Url> parse_url(std::string_view input) {
    // Ill-formed sequences are replaced first, then only ASCII bytes are removed, which cannot
    // split a multi-byte sequence. Together the two steps provide what parse_host requires: valid
    // UTF-8 without tabs or newlines.
    return Parser(clean_input(utf8::to_well_formed(input))).run();
}

}  // namespace halvoren
