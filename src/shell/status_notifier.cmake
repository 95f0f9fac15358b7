# The tray icon on Linux: a StatusNotifierItem with a dbusmenu menu, on GIO's D-Bus (no GTK).
find_package(PkgConfig REQUIRED)
pkg_check_modules(STATUS_NOTIFIER_GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_library(halvoren_status_notifier STATIC shell/status_notifier.cpp)
target_link_libraries(halvoren_status_notifier PUBLIC halvoren_core
                      PRIVATE PkgConfig::STATUS_NOTIFIER_GIO halvoren_warnings)

if(HALVOREN_TESTS)
  # The fake tray host is a Python program on Debian's own interpreter, which has the D-Bus and
  # GLib bindings from the distribution's packages.
  find_program(HALVOREN_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  halvoren_add_test(status_notifier_tests
    SOURCES shell/status_notifier_test.cpp
    LIBS halvoren_status_notifier halvoren_support PkgConfig::STATUS_NOTIFIER_GIO)
  target_compile_definitions(status_notifier_tests PRIVATE
    HALVOREN_SYSTEM_PYTHON="${HALVOREN_SYSTEM_PYTHON}")
endif()
