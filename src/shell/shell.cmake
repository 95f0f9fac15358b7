# The GTK + WebKitGTK desktop shell and the launcher executable.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# The tray icon is a StatusNotifierItem with a dbusmenu menu, on GIO's D-Bus.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

halvoren_embed_text(shell/bridge.js bridge_script.hpp BRIDGE_SCRIPT)

add_library(halvoren_shell STATIC
  shell/gtk_bridge.cpp
  shell/gtk_shell.cpp
  shell/gtk_window.cpp
  shell/page_scheme.cpp
  shell/run.cpp
  shell/single_instance.cpp
  shell/status_notifier.cpp
  shell/test_config.cpp
  shell/updater.cpp
  shell/updater_bridge.cpp
  shell/web_sandbox.cpp
  "${PRODUCT_GENERATED_DIR}/bridge_script.hpp")
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
if(HALVOREN_TEST_HOOKS)
  target_sources(halvoren_shell PRIVATE shell/test_verbs.cpp)
  # The state verb reads the window's X properties.
  target_link_libraries(halvoren_shell PRIVATE PkgConfig::X11)
endif()
target_link_libraries(halvoren_shell
  PUBLIC halvoren_lib PkgConfig::GTK3 PkgConfig::WEBKITGTK PkgConfig::GIO
  PRIVATE halvoren_warnings)

add_executable(halvoren-launcher main.cpp)
# GTK's link flags export the executable's symbols, and the linker exports those that a library
# also defines in any case. JavaScriptCore, built without RTTI, would then call this executable's
# copies of libstdc++ template code (the shared_ptr release, say), which the test build
# instruments with UBSan's vptr check: the check fails on the engine's objects and stops the
# program. Nothing loads symbols from the launcher, so it exports only what the system libraries
# need, and never its copies of the standard library's code. (The flags stand among the
# libraries so that they come after GTK's.)
target_link_libraries(halvoren-launcher PRIVATE halvoren_shell halvoren_warnings
                      -Wl,--no-export-dynamic
                      "-Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/shell/launcher_symbols.map")
set_property(TARGET halvoren-launcher APPEND PROPERTY
             LINK_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/shell/launcher_symbols.map")

# A developer tool for scripts/run.sh: saves a PNG of one X window. Never shipped.
add_executable(halvoren-screenshot shell/screenshot_tool.cpp)
target_include_directories(halvoren-screenshot PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(halvoren-screenshot PRIVATE PkgConfig::GTK3 PkgConfig::X11 halvoren_warnings)

# The launch benchmark of scripts/bench_launch.sh (test builds, built only when asked for by name):
# a bare window showing the same page, and the client that times both.
if(HALVOREN_TEST_HOOKS)
  add_executable(bench_window EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tools/bench_window.cpp)
  target_link_libraries(bench_window PRIVATE halvoren_app PkgConfig::GTK3 PkgConfig::WEBKITGTK
                        halvoren_warnings)
  add_executable(bench_launch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tools/bench_launch.cpp)
  target_link_libraries(bench_launch PRIVATE halvoren_support halvoren_warnings)
  target_include_directories(bench_launch PRIVATE ${PROJECT_SOURCE_DIR}/tests/fixtures)
endif()

if(HALVOREN_TESTS)
  halvoren_add_test(updater_tests
    SOURCES shell/updater_test.cpp
    LIBS halvoren_shell halvoren_test_fixtures)
  halvoren_add_test(web_sandbox_tests
    SOURCES shell/web_sandbox_test.cpp
    LIBS halvoren_shell)
  halvoren_add_test(single_instance_tests
    SOURCES shell/single_instance_test.cpp
    LIBS halvoren_shell)
  # One case starts the launcher as a later start.
  target_compile_definitions(single_instance_tests PRIVATE
    HALVOREN_LAUNCHER="$<TARGET_FILE:halvoren-launcher>")
  add_dependencies(single_instance_tests halvoren-launcher)

  # The fake tray host is a Python program on Debian's own interpreter, which has the D-Bus and
  # GLib bindings from the distribution's packages.
  find_program(HALVOREN_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  halvoren_add_test(status_notifier_tests
    SOURCES shell/status_notifier_test.cpp
    LIBS halvoren_shell)
  target_compile_definitions(status_notifier_tests PRIVATE
    HALVOREN_SYSTEM_PYTHON="${HALVOREN_SYSTEM_PYTHON}")
endif()

if(HALVOREN_TESTS AND HALVOREN_TEST_HOOKS)
  # Drives the test build of the launcher in a real window under Xvfb, through the
  # single-instance socket's test verbs.
  halvoren_add_test(shell_tests SERIAL
    SOURCES shell/shell_test.cpp
    LIBS halvoren_catalog halvoren_test_fixtures PkgConfig::GTK3 PkgConfig::WEBKITGTK)
  target_compile_definitions(shell_tests PRIVATE
    HALVOREN_LAUNCHER="$<TARGET_FILE:halvoren-launcher>"
    HALVOREN_ARTIFACTS_DIR="${PROJECT_BINARY_DIR}/artifacts"
    HALVOREN_DEV_SERVICE="$<TARGET_FILE:halvoren-dev-service>"
    HALVOREN_SYSTEM_PYTHON="${HALVOREN_SYSTEM_PYTHON}")
  add_dependencies(shell_tests halvoren-launcher halvoren-dev-service)
endif()
