# Developer tools, built only when asked for by name and never part of the test run.

# The package server of scripts/bench_download.sh: the loopback HTTPS test server with the test
# signer, serving one large package.
add_executable(bench_server EXCLUDE_FROM_ALL
  ${PROJECT_SOURCE_DIR}/tools/bench_server.cpp
  ${PROJECT_SOURCE_DIR}/tests/fixtures/https_server.cpp
  ${PROJECT_SOURCE_DIR}/tests/fixtures/test_signer.cpp)
target_include_directories(bench_server PRIVATE "${PROJECT_SOURCE_DIR}/tests/fixtures")
target_compile_definitions(bench_server PRIVATE
  HALVOREN_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
target_link_libraries(bench_server PRIVATE halvoren_catalog OpenSSL::SSL OpenSSL::Crypto
                      PkgConfig::SODIUM halvoren_warnings)
