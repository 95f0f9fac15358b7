/*
 * Checks how resolve_install_path turns a published text, a root such as $MANAGED followed by a
 * relative part, into a path on the host or refuses it with a message for the user. The
 * environment is a fake built from a map, so no result depends on the variables of the machine
 * that runs the tests. Accepted and refused inputs sit in separate tables, and a loop feeds each
 * row to the function. The refusal table also fixes which reason wins when several apply.
 */
#include "platform/package_checks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace halvoren {
namespace {

// The refusal for a bad relative part. A row that expects another text shows that a different
// check decided the outcome.
constexpr const char* components = "La ruta publicada contiene componentes no permitidos.";

// The expected path: `base`, the host's separator, then `relative` as published.
std::string joined(const std::string& base, const std::string& relative) {
    // The cast is needed on Windows, where path characters are wchar_t. Only the joint uses the
    // host's separator; slashes inside `relative` stay as they are.
    return base + static_cast<char>(std::filesystem::path::preferred_separator) + relative;
}

// std::less<> lets find() take the string_view directly, without building a std::string for each
// lookup. Names are compared byte for byte, so their case counts.
Environment fake_environment(std::map<std::string, std::string, std::less<>> variables) {
    // The map is moved into the closure, so the returned function does not depend on anything
    // local to this call.
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) {
            return std::nullopt;
        }
        // A variable stored as "" comes back as a present but empty string, unlike the nullopt of
        // an unknown name. The refusal tests use both cases.
        return found->second;
    };
}

TEST(ResolveInstallPath, JoinsTheRootsBaseWithThePublishedPath) {
    const std::filesystem::path apps_dir = "/data/Halvoren/Applications";
    // The root is published as $PROGRAMFILES but the variable here is ProgramFiles. As the fake
    // compares exactly, that row passes only when the lookup uses this spelling.
    const Environment env = fake_environment({
        {"LOCALAPPDATA", "/home/ana/AppData/Local"},
        {"ProgramFiles", "/opt/Program Files"},
    });
    const struct {
        const char* executable;
        std::string path;
    } cases[] = {
        {"$MANAGED/App/app.exe", joined(apps_dir.string(), "App/app.exe")},
        {"$LOCALAPPDATA/Programs/App/app.exe",
         joined("/home/ana/AppData/Local", "Programs/App/app.exe")},
        {"$PROGRAMFILES/App/app.exe", joined("/opt/Program Files", "App/app.exe")},
        // Later empty and "." components stay as published.
        {"$MANAGED/a//b/./c/", joined(apps_dir.string(), "a//b/./c/")},
        // Names that only look like devices, and dots or spaces that do not end a component.
        {"$MANAGED/CONSOLE/conf.exe", joined(apps_dir.string(), "CONSOLE/conf.exe")},
        {"$MANAGED/COM10/LPT0.exe", joined(apps_dir.string(), "COM10/LPT0.exe")},
        {"$MANAGED/My App/.hidden/a b.exe", joined(apps_dir.string(), "My App/.hidden/a b.exe")},
    };
    for (const auto& c : cases) {
        const Result<std::filesystem::path> path =
            resolve_install_path(apps_dir, c.executable, env);
        // Ends the test on a refusal, because the next line dereferences the result. The streamed
        // error() is evaluated only when the assertion fails, which is when an error exists.
        ASSERT_TRUE(path.has_value()) << c.executable << ": " << path.error().message;
        // Compared as text: equality of std::filesystem::path goes element by element and would
        // accept a/b where a//b is expected.
        EXPECT_EQ(path->string(), c.path) << c.executable;
    }
}

// The base can come from the directory argument or from a variable, and both are tried. On a host
// that uses "/", the base "/apps/" with "a/b.exe" must give "/apps/a/b.exe", without a doubled
// slash.
TEST(ResolveInstallPath, NoSecondSeparatorAfterABaseThatEndsInOne) {
    const std::string separator(1, static_cast<char>(std::filesystem::path::preferred_separator));
    const Environment env = fake_environment({{"LOCALAPPDATA", "/local" + separator}});
    EXPECT_EQ(resolve_install_path("/apps" + separator, "$MANAGED/a/b.exe", env)->string(),
              "/apps" + separator + "a/b.exe");
    EXPECT_EQ(resolve_install_path("/apps", "$LOCALAPPDATA/a/b.exe", env)->string(),
              "/local" + separator + "a/b.exe");
}

// The rows fix an order of checks: first a root followed by "/", then the components of the
// relative part, then whether the root is known, and last whether its variable has a value. So
// "$PROGRAMFILES/../x" is refused for its components although ProgramFiles is also missing here.
TEST(ResolveInstallPath, RefusesWithTheFirstReason) {
    const Environment env = fake_environment({
        {"LOCALAPPDATA", ""},             // set but empty: as good as unset
        {"PROGRAMFILES", "/wrong/case"},  // the variable's name counts exactly
        {"HOME", "/home/ana"},
    });
    const struct {
        std::string executable;
        const char* message;
    } cases[] = {
        {"app.exe", "La ruta publicada necesita una raíz de instalación conocida."},
        {"", "La ruta publicada necesita una raíz de instalación conocida."},
        {"$MANAGED\\app.exe", "La ruta publicada necesita una raíz de instalación conocida."},
        {"$MANAGED/", components},
        {"$MANAGED/../x.exe", components},
        {"$MANAGED/a/../x.exe", components},
        {"$MANAGED/a/..", components},
        {"$MANAGED/.", components},
        {"$MANAGED/./x.exe", components},
        {"$MANAGED//x.exe", components},
        {"$MANAGED/a\\x.exe", components},
        {"$MANAGED/C:x.exe", components},
        {"$MANAGED/a/b:c", components},
        {"$MANAGED/\xff.exe", components},
        // What Windows would read as another name: a trailing dot or space is dropped.
        {"$MANAGED/...", components},
        {"$MANAGED/App./app.exe", components},
        {"$MANAGED/App /app.exe", components},
        {"$MANAGED/App/app.exe.", components},
        {"$MANAGED/App/app.exe ", components},
        // Device names, in any case and with any extension.
        {"$MANAGED/CON", components},
        {"$MANAGED/App/nul.exe", components},
        {"$MANAGED/Aux/app.exe", components},
        {"$MANAGED/App/com1.exe", components},
        {"$MANAGED/App/LPT9", components},
        {"$MANAGED/App/prn .txt", components},
        {"$MANAGED/App/CONOUT$", components},
        {"$MANAGED/App/com\xC2\xB9.exe", components},
        {"$FOO/NUL", components},   // before the root, like the other components
        {"$FOO/../x", components},  // the relative part is examined before the root
        {"$PROGRAMFILES/../x", components},
        {"$HOME/x.exe", "La raíz de instalación no es compatible con este sistema."},
        {"/x.exe", "La raíz de instalación no es compatible con este sistema."},
        {"$managed/x.exe", "La raíz de instalación no es compatible con este sistema."},
        {"MANAGED/x.exe", "La raíz de instalación no es compatible con este sistema."},
        {"$PROGRAMFILES/App/app.exe", "ProgramFiles no está disponible."},
        {"$LOCALAPPDATA/App/app.exe", "LOCALAPPDATA no está disponible."},
    };
    for (const auto& c : cases) {
        const Result<std::filesystem::path> path =
            resolve_install_path("/data/Applications", c.executable, env);
        // Must stop the test when a path came back, since the next line reads error(). The path is
        // streamed only in that case, when there is one to print.
        ASSERT_FALSE(path.has_value()) << c.executable << " gave " << path->string();
        EXPECT_EQ(path.error().message, c.message) << c.executable;
    }
    // The table's LOCALAPPDATA is set but empty, while here it is absent altogether. Both must
    // lead to the same message.
    EXPECT_EQ(
        resolve_install_path("/apps", "$LOCALAPPDATA/x", fake_environment({})).error().message,
        "LOCALAPPDATA no está disponible.");
}

}  // namespace
}  // namespace halvoren
