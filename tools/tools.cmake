# Developer tools, built only when asked for by name and never part of the test run.

# The package server of scripts/bench_download.sh: the loopback HTTPS test server with the test
# signer, serving one large package.
add_executable(bench_server EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tools/bench_server.cpp)
target_link_libraries(bench_server PRIVATE halvoren_catalog halvoren_test_fixtures halvoren_warnings)
