/*
 * Pins the package validator and its two text rules with tables of small cases and their expected
 * results. The edge cases start from a package that passes, so a refusal comes from the one change
 * or from the platform key; the ordering test instead starts with a package broken in many places
 * and mends it step by step. Expected messages are written out as literals, so rewording one in
 * the rules fails here. Several limits are tested on both sides, such as 600 and 601 bytes for the
 * executable.
 */
#include "catalog/package_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/base64.hpp"
#include "test_signer.hpp"

namespace halvoren {
namespace {

constexpr const char* metadata = "El paquete publicado no tiene metadatos válidos.";
constexpr const char* native_id =
    "La publicación necesita un identificador de paquete nativo válido.";

// A package that passes every check under a "windows" key.
Package valid_msi() {
    // Signing happens once, on the first call; later calls copy the same text, which matters
    // because the tables ask for a new package in each case.
    static const std::string signature = testing::TestSigner().signature_text("installer bytes");
    return Package{
        .url = "https://downloads.example.com/app/1.0.0/app.msi",
        .sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
        .signature = signature,
        .size = 1000,
        .kind = "msi",
        .executable = "$LOCALAPPDATA/App/app.exe",
        .product_code = "{12345678-9ABC-DEF0-1234-56789ABCDEF0}",
        .uninstall_executable = "uninstall.exe",
        .package_id = std::nullopt,
        .native_version = "1.0.0.0",
    };
}

// Success becomes "ok", so one string comparison covers accepted and refused packages, and a
// mismatch prints the message received.
std::string message_of(const Result<void>& result) {
    return result ? std::string("ok") : result.error().message;
}

// Breaking every field at once and then mending them one at a time shows the order of the
// checks: each mend uncovers the next step's message.
TEST(ValidatePackage, ReportsTheFirstFailingStep) {
    // The digest and the absent package id are left alone: the id matters only to deb and rpm,
    // which a windows key refuses before that check.
    Package p = valid_msi();
    p.url = "http://downloads.example.com/app.msi";
    p.signature = "not a signature";
    p.kind = "deb";
    p.size = 0;
    // One byte over the limit of 600.
    p.executable = std::string(601, 'a');
    // Without its braces the code has 36 characters instead of 38, so the length test refuses it.
    p.product_code = "12345678-9ABC-DEF0-1234-56789ABCDEF0";
    p.native_version = "";
    p.uninstall_executable = "..\\x.exe";
    // The first step mends nothing and so shows the first message. Kind and size share one
    // message, which is why it is expected twice: once with both broken and once with only the
    // size broken. The malformed product code is removed before a good one is put back, which
    // uncovers the separate message for an msi that has none.
    const struct {
        std::function<void(Package&)> mend;
        const char* next_message;
    } steps[] = {
        {[](Package&) {}, "Solo se permiten direcciones HTTPS sin credenciales."},
        {[](Package& q) { q.url = valid_msi().url; }, "La firma no es válida."},
        {[](Package& q) { q.signature = valid_msi().signature; }, metadata},
        {[](Package& q) { q.kind = "msi"; }, metadata},
        {[](Package& q) { q.size = 1; }, "La ruta de la aplicación no es válida."},
        {[](Package& q) { q.executable = "$MANAGED/x.exe"; }, "El identificador MSI no es válido."},
        {[](Package& q) { q.product_code.reset(); },
         "La publicación MSI necesita su ProductCode para identificar y desinstalar la "
         "aplicación."},
        {[](Package& q) { q.product_code = valid_msi().product_code; },
         "La versión nativa no es válida."},
        {[](Package& q) { q.native_version.reset(); }, "La ruta de desinstalación no es válida."},
        {[](Package& q) { q.uninstall_executable.reset(); }, "ok"},
    };
    for (const auto& step : steps) {
        // `p` is shared by the steps, so mends add up and their order in the table matters.
        step.mend(p);
        EXPECT_EQ(message_of(validate_package("windows-x86_64", p)), step.next_message);
    }
}

TEST(ValidatePackage, EdgeCases) {
    // Declared before the table because the lambdas that use it capture it by reference; 150 bytes
    // is the longest token allowed.
    const std::string long_token(150, 'a');
    // The name is printed when a case fails. The NUL case passes the length 12 explicitly, since
    // building the string from the literal alone would stop at the NUL after 10 bytes.
    const struct {
        const char* name;
        const char* key;
        std::function<void(Package&)> change;
        const char* message;
    } cases[] = {
        {"valid", "windows-x86_64", [](Package&) {}, "ok"},
        // Addresses: the link policy's own messages.
        {"not a URL", "windows-x86_64", [](Package& p) { p.url = "not a url"; },
         "La URL no es válida."},
        {"credentials", "windows-x86_64",
         [](Package& p) { p.url = "https://user:pw@downloads.example.com/a.msi"; },
         "Solo se permiten direcciones HTTPS sin credenciales."},
        // Signatures: only the form counts here.
        {"empty signature", "windows-x86_64", [](Package& p) { p.signature = ""; },
         "La firma no es válida."},
        {"signature over raw data still has the form", "windows-x86_64",
         [](Package& p) {
             // The validator gets the signature text but no installer bytes, so it can't tell what
             // was signed; a well-formed signature over other data passes.
             p.signature = testing::TestSigner().signature_text("x", {.legacy = true});
         },
         "ok"},
        // Kinds by operating system.
        {"deb under windows", "windows-x86_64", [](Package& p) { p.kind = "deb"; }, metadata},
        {"upper-case MSI", "windows-x86_64", [](Package& p) { p.kind = "MSI"; }, metadata},
        {"nsis", "windows-x86_64", [](Package& p) { p.kind = "nsis"; }, "ok"},
        {"key without architecture", "windows", [](Package& p) { p.kind = "nsis"; }, "ok"},
        {"deb with a native token", "linux-x86_64",
         [](Package& p) {
             // The msi product code stays in place. It is accepted on a deb because its form is
             // valid and no rule ties it to one kind.
             p.kind = "deb";
             p.package_id = "lib.foo+x-1";
         },
         "ok"},
        {"deb with an underscore", "linux-x86_64",
         [](Package& p) {
             // The kind fits the system, so the refusal comes from "_", which is outside the token
             // alphabet.
             p.kind = "deb";
             p.package_id = "foo_bar";
         },
         native_id},
        {"rpm without package id", "linux-x86_64", [](Package& p) { p.kind = "rpm"; }, native_id},
        {"rpm with an empty package id", "linux-aarch64",
         [](Package& p) {
             p.kind = "rpm";
             // An empty id still counts as present in the optional, so it is the token rule that
             // refuses it.
             p.package_id = "";
         },
         native_id},
        {"rpm with 150-byte package id", "linux-aarch64",
         [&](Package& p) {
             p.kind = "rpm";
             p.package_id = long_token;
         },
         "ok"},
        {"rpm with 151-byte package id", "linux-aarch64",
         [&](Package& p) {
             p.kind = "rpm";
             // One byte past the limit gets the same message as an absent id.
             p.package_id = long_token + "a";
         },
         native_id},
        {"appimage ignores the package id", "linux-x86_64",
         [](Package& p) {
             p.kind = "appimage";
             // This id would fail on a deb; an appimage skips the token rule.
             p.package_id = "foo_bar";
         },
         "ok"},
        {"pkg", "darwin-aarch64", [](Package& p) { p.kind = "pkg"; }, "ok"},
        {"app_tar_gz", "darwin-x86_64", [](Package& p) { p.kind = "app_tar_gz"; }, "ok"},
        {"msi under darwin", "darwin-x86_64", [](Package&) {}, metadata},
        {"msi under freebsd", "freebsd-x86_64", [](Package&) {}, metadata},
        {"deb under freebsd", "freebsd-x86_64",
         [](Package& p) {
             p.kind = "deb";
             // The id is valid, so only the unknown system can cause the refusal.
             p.package_id = "foo";
         },
         metadata},
        {"upper-case system", "Windows-x86_64", [](Package&) {}, metadata},
        {"empty key", "", [](Package&) {}, metadata},
        // Size and digest.
        {"size 0", "windows-x86_64", [](Package& p) { p.size = 0; }, metadata},
        {"size 2^33", "windows-x86_64", [](Package& p) { p.size = MAX_PACKAGE_SIZE; }, "ok"},
        {"size 2^33 + 1", "windows-x86_64", [](Package& p) { p.size = 8'589'934'593u; }, metadata},
        {"upper-case digest", "windows-x86_64",
         [](Package& p) {
             // The base package has a lower-case digest, so with this case both forms are shown to
             // pass.
             p.sha256 = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
         },
         "ok"},
        {"63-digit digest", "windows-x86_64", [](Package& p) { p.sha256.pop_back(); }, metadata},
        {"65-digit digest", "windows-x86_64", [](Package& p) { p.sha256 += "0"; }, metadata},
        {"digest with a non-hex digit", "windows-x86_64", [](Package& p) { p.sha256[10] = 'g'; },
         metadata},
        // Executable path.
        {"600-byte executable", "windows-x86_64",
         [](Package& p) { p.executable = std::string(600, 'a'); }, "ok"},
        {"601-byte executable", "windows-x86_64",
         [](Package& p) { p.executable = std::string(601, 'a'); },
         "La ruta de la aplicación no es válida."},
        {"NUL in executable", "windows-x86_64",
         [](Package& p) { p.executable = std::string("$MANAGED/a\0b", 12); },
         "La ruta de la aplicación no es válida."},
        {"empty executable is left to the path resolver", "windows-x86_64",
         [](Package& p) { p.executable = ""; }, "ok"},
        // Product code.
        {"product code without braces", "windows-x86_64",
         [](Package& p) { p.product_code = "12345678-9abc-def0-1234-56789abcdef0"; },
         "El identificador MSI no es válido."},
        {"lower-case product code", "windows-x86_64",
         [](Package& p) { p.product_code = "{12345678-9abc-def0-1234-56789abcdef0}"; }, "ok"},
        {"product code with a moved hyphen", "windows-x86_64",
         [](Package& p) { p.product_code = "{1234567-89ABC-DEF0-1234-56789ABCDEF0}"; },
         "El identificador MSI no es válido."},
        {"product code with a non-hex digit", "windows-x86_64",
         [](Package& p) { p.product_code = "{12345678-9ABC-DEF0-1234-56789ABCDEFG}"; },
         "El identificador MSI no es válido."},
        {"product code on nsis", "windows-x86_64", [](Package& p) { p.kind = "nsis"; }, "ok"},
        {"bad product code on nsis", "windows-x86_64",
         [](Package& p) {
             p.kind = "nsis";
             // nsis does not need a code, but one that is present must still have the right form;
             // "{}" fails on length.
             p.product_code = "{}";
         },
         "El identificador MSI no es válido."},
        {"nsis without product code", "windows-x86_64",
         [](Package& p) {
             p.kind = "nsis";
             // The same removal on an msi is refused, as the ordering test shows.
             p.product_code.reset();
         },
         "ok"},
        // Native version.
        {"100-byte native version", "windows-x86_64",
         [](Package& p) { p.native_version = std::string(100, '1'); }, "ok"},
        {"101-byte native version", "windows-x86_64",
         [](Package& p) { p.native_version = std::string(101, '1'); },
         "La versión nativa no es válida."},
        {"empty native version", "windows-x86_64", [](Package& p) { p.native_version = ""; },
         "La versión nativa no es válida."},
        {"line feed in native version", "windows-x86_64",
         [](Package& p) { p.native_version = "1.0\n"; }, "La versión nativa no es válida."},
        {"carriage return in native version", "windows-x86_64",
         [](Package& p) { p.native_version = "1.0\r"; }, "ok"},
    };
    for (const auto& c : cases) {
        // A new package for each case keeps one change from reaching the next.
        Package p = valid_msi();
        c.change(p);
        EXPECT_EQ(message_of(validate_package(c.key, p)), c.message) << c.name;
    }
}

TEST(ValidatePackage, UninstallExecutable) {
    // "bin\x:y.exe" has no drive prefix: the path rule accepts it and the extra colon test refuses
    // it. The empty path is refused because it is present; a package with no such path at all
    // passes.
    const struct {
        const char* path;
        bool valid;
    } cases[] = {
        {"bin\\uninstall.exe", true}, {"bin/uninstall.exe", true}, {"bin\\.\\x.exe", true},
        {"..\\x.exe", false},         {"C:\\x.exe", false},        {"\\x.exe", false},
        {".\\x.exe", false},          {"bin\\x:y.exe", false},     {"", false},
    };
    for (const auto& c : cases) {
        Package p = valid_msi();
        // Assigning even "" gives the optional a value, so the path rule runs in each case.
        p.uninstall_executable = c.path;
        EXPECT_EQ(message_of(validate_package("windows-x86_64", p)),
                  c.valid ? "ok" : "La ruta de desinstalación no es válida.")
            << c.path;
    }
}

TEST(IsValidNativeToken, AcceptsOnlyThePackageNameAlphabet) {
    EXPECT_TRUE(is_valid_native_token("lib.foo+x-1"));
    EXPECT_TRUE(is_valid_native_token("A"));
    EXPECT_TRUE(is_valid_native_token(std::string(150, 'z')));
    EXPECT_FALSE(is_valid_native_token(std::string(151, 'z')));
    // The letter "ñ" is two non-ASCII bytes in UTF-8, so the ASCII alphabet excludes it.
    for (const char* bad : {"", "foo_bar", "foo bar", "foo/bar", "ñ", "foo\n"}) {
        EXPECT_FALSE(is_valid_native_token(bad)) << '"' << bad << '"';
    }
}

TEST(IsPlainRelativePath, FollowsWindowsPathRules) {
    // Components are compared whole, so "..." and "..x" are ordinary names. "bin\" ends in an
    // empty component and "bin/." has its dot at index 1, and both are allowed. "é:x.exe" is
    // refused because its first two bytes form one unit before the colon. Paths that start with
    // two separators fail at the first one, before their components are read.
    const struct {
        const char* path;
        bool plain;
    } cases[] = {
        {"x.exe", true},
        {"bin\\x.exe", true},
        {"bin/x.exe", true},
        {"bin\\.\\x.exe", true},
        {"bin//x.exe", true},
        {"bin\\\\x.exe", true},
        {"bin\\", true},
        {"bin/.", true},
        {"...", true},
        {"..x\\x..", true},
        {"ab:c", true},  // not a drive: the callers refuse ":" on their own
        {"", false},
        {".", false},
        {".\\x.exe", false},
        {"./x.exe", false},
        {"..", false},
        {"..\\x.exe", false},
        {"bin\\..\\x.exe", false},
        {"bin/../x.exe", false},
        {"bin\\..", false},
        {"\\x.exe", false},
        {"/x.exe", false},
        {"C:", false},
        {"C:x.exe", false},
        {"C:\\x.exe", false},
        {"c:/x.exe", false},
        {"1:x.exe", false},  // Windows takes any character before ":" as a drive
        {"é:x.exe", false},  // one UTF-16 unit
        {"\\\\server\\share\\x.exe", false},
        {"//server/share/x.exe", false},
        {"\\\\?\\C:\\x.exe", false},
        {"\\\\.\\pipe\\x", false},
    };
    for (const auto& c : cases) {
        // The quotes make the empty path visible in a failure.
        EXPECT_EQ(is_plain_relative_path(c.path), c.plain) << '"' << c.path << '"';
    }
}

}  // namespace
}  // namespace halvoren
