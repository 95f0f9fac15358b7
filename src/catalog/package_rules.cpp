/*
 * Judges one package record for one platform key by running a fixed chain of checks and returning
 * the message of the first that fails. The address and the signature go to their own parsers, and
 * the remaining checks test length, alphabet and shape. The token and path rules at the end are
 * also declared in the header, so other code can apply them without a whole package. No state is
 * kept between calls.
 */
#include "catalog/package_rules.hpp"

#include <algorithm>
#include <expected>
#include <string>
#include <utility>

#include "catalog/release_key.hpp"
#include "support/ascii.hpp"
#include "support/link_policy.hpp"

namespace halvoren {

namespace {

constexpr std::string_view INVALID_METADATA = "El paquete publicado no tiene metadatos válidos.";
constexpr std::size_t MAX_NATIVE_TOKEN_LENGTH = 150;
constexpr std::size_t MAX_NATIVE_VERSION_LENGTH = 100;

bool is_windows_separator(char c) { return c == '/' || c == '\\'; }

// Kinds of installer by operating system; an unknown system accepts none.
bool accepts_kind(std::string_view os, std::string_view kind) {
    if (os == "windows") {
        return kind == "msi" || kind == "nsis";
    }
    if (os == "darwin") {
        return kind == "pkg" || kind == "app_tar_gz";
    }
    if (os == "linux") {
        return kind == "deb" || kind == "rpm" || kind == "appimage";
    }
    return false;
}

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, ascii::is_hex_digit);
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with hexadecimal digits of either case.
bool is_product_code(std::string_view text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') {
        return false;
    }
    for (std::size_t i = 1; i < 37; ++i) {
        // Counting the brace as 0, digits fill 1 to 8, 10 to 13, 15 to 18, 20 to 23 and 25 to 36,
        // which gives groups of 8-4-4-4-12.
        const bool hyphen_position = i == 9 || i == 14 || i == 19 || i == 24;
        if (hyphen_position ? text[i] != '-' : !ascii::is_hex_digit(text[i])) {
            return false;
        }
    }
    return true;
}

// Windows reads any one UTF-16 unit followed by ":" as a drive ("C:", "C:x"). A UTF-8 sequence
// of up to three bytes is one such unit.
bool has_drive_prefix(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text.front());
    // A lead byte of 0xF0 or more starts a character that takes two UTF-16 units, so it can't be a
    // drive and yields 0. For "é:x" the lead is 0xC3, the length 2, and text[2] is the colon.
    const std::size_t unit_length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 0;
    return unit_length != 0 && text.size() > unit_length && text[unit_length] == ':';
}

}  // namespace

Result<void> validate_package(std::string_view platform_key, const Package& package) {
    if (auto url = parse_https_url(package.url); !url) {
        return std::unexpected(std::move(url).error());
    }
    if (!parse_signature(package.signature)) {
        return fail("La firma no es válida.");
    }
    // With no hyphen `find` gives npos and `substr` keeps the whole key, so "windows" works like
    // "windows-x86_64".
    const std::string_view os = platform_key.substr(0, platform_key.find('-'));
    if (!accepts_kind(os, package.kind)) {
        return fail(INVALID_METADATA);
    }
    if (package.size < 1 || package.size > MAX_PACKAGE_SIZE || !is_sha256_hex(package.sha256)) {
        return fail(INVALID_METADATA);
    }
    if (package.executable.size() > MAX_EXECUTABLE_PATH_LENGTH ||
        package.executable.find('\0') != std::string::npos) {
        return fail("La ruta de la aplicación no es válida.");
    }
    // The form is checked whatever the kind, so a malformed code fails an nsis package too.
    if (package.product_code && !is_product_code(*package.product_code)) {
        return fail("El identificador MSI no es válido.");
    }
    if (package.kind == "msi" && !package.product_code) {
        return fail(
            "La publicación MSI necesita su ProductCode para identificar y desinstalar la "
            "aplicación.");
    }
    if ((package.kind == "deb" || package.kind == "rpm") &&
        !(package.package_id && is_valid_native_token(*package.package_id))) {
        return fail("La publicación necesita un identificador de paquete nativo válido.");
    }
    if (package.native_version && (package.native_version->empty() ||
                                   package.native_version->size() > MAX_NATIVE_VERSION_LENGTH ||
                                   package.native_version->find('\n') != std::string::npos)) {
        return fail("La versión nativa no es válida.");
    }
    // The path rule lets a later colon through, as in "bin\x:y.exe"; Windows would read that as a
    // named stream of a file, so it is refused here.
    if (package.uninstall_executable &&
        (!is_plain_relative_path(*package.uninstall_executable) ||
         package.uninstall_executable->find(':') != std::string::npos)) {
        return fail("La ruta de desinstalación no es válida.");
    }
    return {};
}

bool is_valid_native_token(std::string_view text) {
    // `all_of` is true for an empty range, so emptiness needs its own test.
    return !text.empty() && text.size() <= MAX_NATIVE_TOKEN_LENGTH &&
           std::ranges::all_of(text, [](char c) {
               return ascii::is_alphanumeric(c) || c == '.' || c == '+' || c == '-';
           });
}

bool is_plain_relative_path(std::string_view text) {
    // A leading separator also covers UNC ("\\server") and device ("\\?\", "\\.\") prefixes.
    if (text.empty() || is_windows_separator(text.front()) || has_drive_prefix(text)) {
        return false;
    }
    for (std::size_t start = 0, index = 0;; ++index) {
        const std::size_t end = text.find_first_of("/\\", start);
        // Without a further separator `end` is npos and the large count is clipped to the end of
        // the text. After a trailing separator `start` equals the size, which gives an allowed
        // empty component.
        const std::string_view component = text.substr(start, end - start);
        if (component == ".." || (index == 0 && component == ".")) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

}  // namespace halvoren
