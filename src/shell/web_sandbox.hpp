// What the web view's sandbox needs before the first web process starts. WebKitGTK runs that
// process, and the D-Bus proxy beside it, under bubblewrap, which binds the user's folders and the
// buses' sockets at the paths it is given; it cannot make a bind's parents through a link that
// points outside the sandbox, and then the engine stops the whole program. So the folders it binds
// are handed to it by their real paths.
#pragma once

#include <string>
#include <string_view>

namespace halvoren::shell {

// `path` with every link in the part that exists resolved; a tail that does not exist yet is kept
// as written (no folder is made). A relative or empty path, or one that cannot be read, is
// returned unchanged.
std::string real_path_of(std::string_view path);

// A D-Bus address whose one entry is a Unix socket named by `path=` gets that path resolved (with
// the address's own escaping); any other address is returned unchanged.
std::string with_real_socket_path(std::string_view address);

// Names HOME, the XDG folders the web view binds, the X authority file and the session bus by
// their real paths, in this process's environment; drops a relative XDG folder, and gives a HOME
// that names no folder the user database's (os::home_folder). A session without a runtime folder
// whose cache folder's path is too long for the web engine's sandbox sockets (a deep home) or is
// not UTF-8 gets one of the user's own in the temporary folder, `<identifier>-<uid>`, as the XDG
// rules suggest where the session gives none; it stays after the program, whose children inherit
// it. Call while the process still has one thread: it changes the environment.
void name_sandbox_folders_by_real_paths();

// Names the accessibility bus by its real path: the address comes from AT_SPI_BUS_ADDRESS, or
// else from the session bus (whose service may start the accessibility bus, as the web view's own
// query would). Sets AT_SPI_BUS_ADDRESS only when a link was resolved.
void name_accessibility_bus_by_real_path();

// Whether a fatal message of the web engine says that its sandbox could not start.
bool is_sandbox_start_failure(std::string_view message);

}  // namespace halvoren::shell
