# Developer tools of test builds.

# The package server of scripts/bench_download.sh, built only when asked for by name: the
# loopback HTTPS test server with the test signer, serving one large package.
add_executable(bench_server EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tools/bench_server.cpp)
target_link_libraries(bench_server PRIVATE halvoren_catalog halvoren_test_fixtures halvoren_warnings)

# The development service of scripts/demo.sh and the end-to-end tests: the catalog, packages,
# account API and self-update manifest on the loopback HTTPS test server. Built with the tests.
add_executable(halvoren-dev-service ${PROJECT_SOURCE_DIR}/tools/dev_service.cpp)
target_link_libraries(halvoren-dev-service PRIVATE halvoren_catalog halvoren_test_fixtures
                      halvoren_warnings)
target_compile_definitions(halvoren-dev-service PRIVATE
  HALVOREN_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")

# The judge of scripts/crash_safety.sh, built only when asked for by name: whether the state files
# a killed driver left are absent or complete records, and whether a fresh start shows them.
add_executable(halvoren-state-check EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tools/state_check.cpp)
target_link_libraries(halvoren-state-check PRIVATE halvoren_lib halvoren_warnings)

# The timing client of scripts/bench_snapshot.sh, built only when asked for by name: makes a
# signed catalog and a list of installations, then times get_snapshot through the driver.
add_executable(bench_snapshot EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tools/bench_snapshot.cpp)
target_link_libraries(bench_snapshot PRIVATE halvoren_catalog halvoren_test_fixtures halvoren_warnings)

# Sign-in and profile loads against a service on the loopback HTTPS test server, timed; built
# only when asked for by name.
add_executable(bench_signin EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tools/bench_signin.cpp)
target_link_libraries(bench_signin PRIVATE halvoren_auth halvoren_catalog halvoren_test_fixtures
                      halvoren_warnings)
