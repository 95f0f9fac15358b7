# The GTK + WebKitGTK desktop shell and the launcher executable.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

# The pieces the shell assembles, each in its own file.
include(shell/updater.cmake)                   # the self-update facility
include(shell/status_notifier.cmake)           # the tray icon over D-Bus

halvoren_embed_text(shell/bridge.js bridge_script.hpp BRIDGE_SCRIPT)

add_library(halvoren_gtk_shell STATIC
  shell/gtk_shell.cpp
  shell/run.cpp
  shell/test_config.cpp
  "${PRODUCT_GENERATED_DIR}/bridge_script.hpp")
target_link_libraries(halvoren_gtk_shell
  PUBLIC halvoren_app halvoren_app_context halvoren_launcher_core halvoren_updater
         halvoren_status_notifier PkgConfig::GTK3 PkgConfig::WEBKITGTK
  PRIVATE halvoren_warnings)

add_executable(halvoren-launcher main.cpp)
target_link_libraries(halvoren-launcher PRIVATE halvoren_gtk_shell halvoren_warnings)

# A developer tool for scripts/run.sh: saves a PNG of one X window. Never shipped.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
add_executable(halvoren-screenshot shell/screenshot_tool.cpp)
target_link_libraries(halvoren-screenshot PRIVATE PkgConfig::GTK3 PkgConfig::X11 halvoren_warnings)

if(HALVOREN_TESTS AND HALVOREN_TEST_HOOKS)
  # Drives the test build of the launcher in a real window under Xvfb, through the
  # single-instance socket's test verbs.
  halvoren_add_test(shell_tests
    SOURCES shell/shell_test.cpp ${PROJECT_SOURCE_DIR}/tests/fixtures/https_server.cpp
            ${PROJECT_SOURCE_DIR}/tests/fixtures/test_signer.cpp
    LIBS halvoren_support OpenSSL::SSL OpenSSL::Crypto PkgConfig::SODIUM)
  target_compile_definitions(shell_tests PRIVATE
    HALVOREN_LAUNCHER="$<TARGET_FILE:halvoren-launcher>"
    HALVOREN_ARTIFACTS_DIR="${PROJECT_BINARY_DIR}/artifacts")
  add_dependencies(shell_tests halvoren-launcher)
endif()
