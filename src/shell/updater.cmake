# The launcher's self-update facility (portable: no GTK) and its tests.
add_library(halvoren_updater STATIC shell/updater.cpp)
target_link_libraries(halvoren_updater PUBLIC halvoren_platform halvoren_net halvoren_os
                      PRIVATE halvoren_warnings)

if(HALVOREN_TESTS)
  halvoren_add_test(updater_tests
    SOURCES shell/updater_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/fixtures/https_server.cpp
            ${PROJECT_SOURCE_DIR}/tests/fixtures/test_signer.cpp
    LIBS halvoren_updater OpenSSL::SSL OpenSSL::Crypto PkgConfig::SODIUM)
endif()
