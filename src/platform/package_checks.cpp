#include "platform/package_checks.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <utility>

#include "os/environment.hpp"
#include "support/ascii.hpp"
#include "support/path_text.hpp"
#include "support/utf8.hpp"

namespace halvoren {

namespace {

constexpr std::string_view INVALID_COMPONENTS =
    "La ruta publicada contiene componentes no permitidos.";

struct InstallRoot {
    std::string_view root;
    std::string_view variable;     // empty for the managed folder
    std::string_view unavailable;  // message when the variable is not set
};

constexpr std::array<InstallRoot, 3> INSTALL_ROOTS = {{
    {"$LOCALAPPDATA", "LOCALAPPDATA", "LOCALAPPDATA no está disponible."},
    {"$PROGRAMFILES", "ProgramFiles", "ProgramFiles no está disponible."},
    {"$MANAGED", "", ""},
}};

// The names Windows gives to devices in every folder, whatever extension follows ("NUL.exe"),
// with the superscript digits it also counts.
constexpr std::array<std::string_view, 30> DEVICE_NAMES = {
    "con",  "prn",  "aux",  "nul",         "conin$",      "conout$",
    "com1", "com2", "com3", "com4",        "com5",        "com6",
    "com7", "com8", "com9", "com\xC2\xB9", "com\xC2\xB2", "com\xC2\xB3",
    "lpt1", "lpt2", "lpt3", "lpt4",        "lpt5",        "lpt6",
    "lpt7", "lpt8", "lpt9", "lpt\xC2\xB9", "lpt\xC2\xB2", "lpt\xC2\xB3"};

// A component that Windows would not keep as written: one that ends in a dot or a space (the
// system drops them, so "app." names "app"), "." and empty ones apart, and a device name.
bool is_windows_alias(std::string_view component) {
    if (component.empty() || component == ".") {
        return false;
    }
    if (component.ends_with('.') || component.ends_with(' ')) {
        return true;
    }
    std::string_view stem = component.substr(0, component.find('.'));
    while (stem.ends_with(' ')) {
        stem.remove_suffix(1);
    }
    return std::ranges::find(DEVICE_NAMES, ascii::lower(stem)) != DEVICE_NAMES.end();
}

// The relative part of a published path: "/" separates; the first component is neither empty
// nor "."; no ".." anywhere; no ":" or "\" that Windows would read as a drive or a separator;
// no component that Windows would read as another name or a device.
bool is_allowed_relative_part(std::string_view relative) {
    if (relative.empty() || relative.find_first_of(":\\") != std::string_view::npos) {
        return false;
    }
    for (std::size_t start = 0, index = 0;; ++index) {
        const std::size_t end = relative.find('/', start);
        const std::string_view component = relative.substr(start, end - start);
        if (component == ".." || (index == 0 && (component.empty() || component == ".")) ||
            is_windows_alias(component)) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

bool is_host_separator(std::filesystem::path::value_type c) {
    return c == std::filesystem::path::preferred_separator || c == '/';
}

// `base`, the host's separator unless `base` already ends with one, then `relative` unchanged.
std::filesystem::path join_on_host(const std::filesystem::path& base, std::string_view relative) {
    std::filesystem::path::string_type text = base.native();
    if (text.empty() || !is_host_separator(text.back())) {
        text += std::filesystem::path::preferred_separator;
    }
    text += path_from_utf8(relative).native();
    return std::filesystem::path(std::move(text));
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
    return os::environment_variable(name);
}

Result<std::filesystem::path> resolve_install_path(const std::filesystem::path& apps_dir,
                                                   std::string_view executable,
                                                   const Environment& env) {
    const std::size_t slash = executable.find('/');
    if (slash == std::string_view::npos) {
        return fail("La ruta publicada necesita una raíz de instalación conocida.");
    }
    const std::string_view root = executable.substr(0, slash);
    const std::string_view relative = executable.substr(slash + 1);
    // Checked before the root, so a bad path fails the same way under any root. Invalid UTF-8
    // never comes out of a catalog; refusing it keeps the Windows conversion from throwing.
    if (!is_allowed_relative_part(relative) || !utf8::is_valid(relative)) {
        return fail(INVALID_COMPONENTS);
    }
    const auto found = std::ranges::find(INSTALL_ROOTS, root, &InstallRoot::root);
    if (found == INSTALL_ROOTS.end()) {
        return fail("La raíz de instalación no es compatible con este sistema.");
    }
    if (found->variable.empty()) {
        return join_on_host(apps_dir, relative);
    }
    // An empty value would put the application under the drive's root: treat it as unset.
    const std::optional<std::string> base = env(found->variable);
    if (!base || base->empty()) {
        return fail(found->unavailable);
    }
    return join_on_host(path_from_utf8(*base), relative);
}

}  // namespace halvoren
