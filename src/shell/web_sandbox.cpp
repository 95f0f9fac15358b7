#include "shell/web_sandbox.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "os/environment.hpp"
#include "os/folders.hpp"
#include "product_config.hpp"
#include "shell/glib_ref.hpp"
#include "support/utf8.hpp"

namespace halvoren::shell {
namespace {

// The accessibility bus's service answers at once when it runs; a slow one is left to the web
// view, which asks again.
constexpr int ACCESSIBILITY_QUERY_MS = 5000;

// The web engine makes its sandbox's sockets in the runtime folder, named with up to about 30
// bytes more, and a socket's address holds 107: a longer folder leaves them no room.
constexpr std::size_t LONGEST_SOCKET_FOLDER = 64;

std::optional<std::string> set_value(const char* name) {
    std::optional<std::string> value = os::environment_variable(name);
    if (value && value->empty()) {
        return std::nullopt;
    }
    return value;
}

void set_if_resolved(const char* name, const std::string& value, const std::string& real) {
    if (real != value) {
        ::setenv(name, real.c_str(), 1);
    }
}

// D-Bus addresses escape every byte outside this set as %XX.
bool is_plain_address_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
}

std::optional<std::string> unescape_address_value(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (const char c : text.substr(i + 1, 2)) {
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        out.push_back(static_cast<char>(value));
        i += 2;
    }
    return out;
}

std::string escape_address_value(std::string_view text) {
    static constexpr std::array<char, 16> HEX = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                 '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    std::string out;
    for (const char c : text) {
        if (is_plain_address_byte(c)) {
            out.push_back(c);
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0xF]);
        }
    }
    return out;
}

void name_a_runtime_folder_where_the_cache_is_too_deep(const std::optional<std::string>& home) {
    if (set_value("XDG_RUNTIME_DIR")) {
        return;
    }
    // Without a runtime folder the web engine's library uses the cache folder instead, and the
    // engine also loses a path that is not UTF-8 (a home named in Latin-1, say).
    const std::optional<std::string> cache = set_value("XDG_CACHE_HOME");
    const std::string used = cache ? *cache : home ? *home + "/.cache" : "";
    if (used.size() <= LONGEST_SOCKET_FOLDER && utf8::is_valid(used)) {
        return;
    }
    std::error_code error;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error || !temporary.is_absolute()) {
        return;
    }
    // The name is known to all, so a folder that is not this user's alone is refused, and so is
    // a link in its place.
    const std::string folder = real_path_of(temporary.string()) + "/" +
                               std::string(product::identifier) + "-" + std::to_string(::geteuid());
    if (folder.size() <= LONGEST_SOCKET_FOLDER && os::create_private_directories(folder)) {
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    }
}

}  // namespace

std::string real_path_of(std::string_view path) {
    const std::filesystem::path given(path);
    if (path.empty() || !given.is_absolute()) {
        return std::string(path);
    }
    std::error_code error;
    std::filesystem::path real = std::filesystem::weakly_canonical(given, error);
    if (error || real.empty()) {
        return std::string(path);
    }
    return real.string();
}

std::string with_real_socket_path(std::string_view address) {
    constexpr std::string_view UNIX = "unix:";
    if (!address.starts_with(UNIX) || address.find(';') != std::string_view::npos) {
        return std::string(address);
    }
    std::string out(UNIX);
    bool changed = false;
    std::string_view rest = address.substr(UNIX.size());
    while (true) {
        const std::size_t comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        if (entry.starts_with("path=")) {
            const std::optional<std::string> path = unescape_address_value(entry.substr(5));
            if (!path) {
                return std::string(address);
            }
            const std::string real = real_path_of(*path);
            if (real != *path) {
                changed = true;
                out += "path=" + escape_address_value(real);
            } else {
                out += entry;
            }
        } else {
            out += entry;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        out.push_back(',');
        rest = rest.substr(comma + 1);
    }
    return changed ? out : std::string(address);
}

void name_sandbox_folders_by_real_paths() {
    // A relative folder names none (the XDG rules ignore it), but the web engine's library would
    // take it against the working folder, where the sandbox's proxy cannot make its socket.
    for (const char* variable :
         {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
        const std::optional<std::string> value = set_value(variable);
        if (value && !std::filesystem::path(*value).is_absolute()) {
            ::unsetenv(variable);
        }
    }
    // A HOME that names no folder is the user database's, as for the launcher's own folders.
    std::optional<std::string> home;
    if (const std::optional<std::filesystem::path> folder = os::home_folder()) {
        home = real_path_of(folder->string());
        if (set_value("HOME") != home) {
            ::setenv("HOME", home->c_str(), 1);
        }
    }
    // Unset, these folders are the home folder's, where a link of their own (~/.cache kept on
    // another disk, say) would reach the sandbox all the same.
    struct UserFolder {
        const char* variable;
        const char* under_home;
    };
    static constexpr std::array<UserFolder, 3> USER_FOLDERS = {{
        {"XDG_CACHE_HOME", ".cache"},
        {"XDG_CONFIG_HOME", ".config"},
        {"XDG_DATA_HOME", ".local/share"},
    }};
    for (const UserFolder& folder : USER_FOLDERS) {
        if (const std::optional<std::string> value = set_value(folder.variable)) {
            set_if_resolved(folder.variable, *value, real_path_of(*value));
        } else if (home) {
            const std::string named = (std::filesystem::path(*home) / folder.under_home).string();
            set_if_resolved(folder.variable, named, real_path_of(named));
        }
    }
    for (const char* variable : {"XDG_RUNTIME_DIR", "XAUTHORITY"}) {
        if (const std::optional<std::string> value = set_value(variable)) {
            set_if_resolved(variable, *value, real_path_of(*value));
        }
    }
    if (const std::optional<std::string> bus = set_value("DBUS_SESSION_BUS_ADDRESS")) {
        set_if_resolved("DBUS_SESSION_BUS_ADDRESS", *bus, with_real_socket_path(*bus));
    }
    name_a_runtime_folder_where_the_cache_is_too_deep(home);
}

void name_accessibility_bus_by_real_path() {
    std::optional<std::string> address = set_value("AT_SPI_BUS_ADDRESS");
    if (!address) {
        const GObjectRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        if (!bus) {
            return;
        }
        GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.a11y.Bus", "/org/a11y/bus",
                                                      "org.a11y.Bus", "GetAddress", nullptr,
                                                      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                      ACCESSIBILITY_QUERY_MS, nullptr, nullptr);
        if (reply == nullptr) {
            return;  // no accessibility bus here: nothing of it is bound
        }
        const GVariantRef held(reply);
        const gchar* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        address = std::string(text != nullptr ? text : "");
    }
    const std::string real = with_real_socket_path(*address);
    // GDBus's thread runs from here on; it reads no variable once its connection is made.
    set_if_resolved("AT_SPI_BUS_ADDRESS", *address, real);
}

bool is_sandbox_start_failure(std::string_view message) {
    for (const std::string_view mark :
         {"dbus-proxy", "dbus proxy", "bwrap", "Unable to spawn a new child process",
          // the sandbox's helper ended before it named the process it started
          "readPIDFromPeer"}) {
        if (message.find(mark) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace halvoren::shell
