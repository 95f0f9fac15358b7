# Start-up, close guard, tray handlers and second start: the portable core the desktop shell
# calls, and the single-instance guard (POSIX, no GTK).
add_library(halvoren_launcher_core STATIC
  lib/setup.cpp
  lib/updater_settings.cpp
  shell/single_instance.cpp
  tray/tray.cpp)
target_link_libraries(halvoren_launcher_core PUBLIC halvoren_app PRIVATE halvoren_warnings)

if(HALVOREN_TESTS)
  halvoren_add_test(tray_tests
    SOURCES tray/tray_test.cpp lib/setup_test.cpp shell/single_instance_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/fixtures/test_signer.cpp
    LIBS halvoren_launcher_core PkgConfig::SODIUM)
endif()
