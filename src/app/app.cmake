# Application context, the self-update settings and the embedded page.
#
# The page is built from a copy of ui/ in the build folder, with its own node_modules, so the
# source tree stays clean and each preset builds independently: npm ci runs only when the
# lockfile changes, vite build whenever a page file or product.json changes, then pack_assets
# turns the output into the asset table's source.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
find_program(HALVOREN_NPM npm REQUIRED)

add_executable(pack_assets ${PROJECT_SOURCE_DIR}/tools/pack_assets.cpp)
target_include_directories(pack_assets PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(pack_assets PRIVATE PkgConfig::BROTLIENC PkgConfig::BROTLIDEC halvoren_warnings)

set(HALVOREN_UI_DIR "${PROJECT_SOURCE_DIR}/ui")
set(HALVOREN_PAGE_DIR "${PROJECT_BINARY_DIR}/page")
set(HALVOREN_PAGE_OUTPUT "${HALVOREN_PAGE_DIR}/dist")
set(_page_top_files index.html tsconfig.json vite.config.ts)
list(TRANSFORM _page_top_files PREPEND "${HALVOREN_UI_DIR}/" OUTPUT_VARIABLE _page_top_paths)
file(GLOB_RECURSE _page_sources CONFIGURE_DEPENDS "${HALVOREN_UI_DIR}/src/*" "${HALVOREN_UI_DIR}/public/*")

add_custom_command(
  OUTPUT "${HALVOREN_PAGE_DIR}/npm-ci.stamp"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${HALVOREN_PAGE_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E copy "${HALVOREN_UI_DIR}/package.json"
          "${HALVOREN_UI_DIR}/package-lock.json" "${HALVOREN_PAGE_DIR}"
  COMMAND "${HALVOREN_NPM}" ci --no-audit --no-fund --loglevel=error
  COMMAND "${CMAKE_COMMAND}" -E touch "${HALVOREN_PAGE_DIR}/npm-ci.stamp"
  WORKING_DIRECTORY "${HALVOREN_PAGE_DIR}"
  DEPENDS "${HALVOREN_UI_DIR}/package.json" "${HALVOREN_UI_DIR}/package-lock.json"
  COMMENT "Installing the page's packages (npm ci)"
  VERBATIM)

set(_embedded_assets "${PRODUCT_GENERATED_DIR}/embedded_assets.cpp")
add_custom_command(
  OUTPUT "${_embedded_assets}"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${HALVOREN_PAGE_DIR}/src" "${HALVOREN_PAGE_DIR}/public"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${HALVOREN_UI_DIR}/src" "${HALVOREN_PAGE_DIR}/src"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${HALVOREN_UI_DIR}/public" "${HALVOREN_PAGE_DIR}/public"
  COMMAND "${CMAKE_COMMAND}" -E copy ${_page_top_paths} "${HALVOREN_PAGE_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E env "HALVOREN_PRODUCT_FILE=${PROJECT_SOURCE_DIR}/product.json"
          "HALVOREN_BUILTIN_CATALOG_FILE=${PROJECT_SOURCE_DIR}/src/catalog/builtin_catalog.json"
          "${HALVOREN_NPM}" run --silent build -- --outDir dist --emptyOutDir --logLevel warn
  COMMAND pack_assets "${HALVOREN_PAGE_OUTPUT}" "${_embedded_assets}"
  WORKING_DIRECTORY "${HALVOREN_PAGE_DIR}"
  DEPENDS "${HALVOREN_PAGE_DIR}/npm-ci.stamp" ${_page_top_paths} ${_page_sources}
          "${PROJECT_SOURCE_DIR}/product.json" "${PROJECT_SOURCE_DIR}/src/catalog/builtin_catalog.json"
          pack_assets
  COMMENT "Building the page (vite build) and packing it into the asset table"
  VERBATIM)

add_library(halvoren_app STATIC
  app/app_context.cpp
  app/asset_table.cpp
  app/updater_settings.cpp
  "${_embedded_assets}")
target_link_libraries(halvoren_app PUBLIC halvoren_host
                      PRIVATE PkgConfig::BROTLIDEC halvoren_warnings)

# The product's icon, 256 x 256 RGBA PNG, beside the executables; the shell loads it as the
# window icon. HALVOREN_WINDOW_ICON names it for the shell's build.
set(HALVOREN_WINDOW_ICON "${CMAKE_CURRENT_BINARY_DIR}/icons/halvoren-launcher.png")
configure_file("${PROJECT_SOURCE_DIR}/app/icons/halvoren-launcher.png" "${HALVOREN_WINDOW_ICON}" COPYONLY)

# Prints the policy header that the shell sends with the entry page, for the page's browser
# tests; a developer tool of test builds, never shipped, built when the tests need it.
if(HALVOREN_TEST_HOOKS)
  add_executable(print_page_policy EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tools/print_page_policy.cpp)
  target_link_libraries(print_page_policy PRIVATE halvoren_app halvoren_warnings)
endif()

# The page's own tests run in the same copy: the unit tests (Vitest, jsdom) on its sources, the
# browser tests (Debian's chromium) on its build output. The test setup file sits in src/ and
# comes with the sources; the rest is copied on its own, so a change to a test never rebuilds
# the page, and vite build never sees the tests.
if(HALVOREN_TESTS)
  set(_page_test_top_files vitest.config.ts vitest.e2e.config.ts)
  list(TRANSFORM _page_test_top_files PREPEND "${HALVOREN_UI_DIR}/" OUTPUT_VARIABLE _page_test_top_paths)
  file(GLOB_RECURSE _page_e2e_sources CONFIGURE_DEPENDS "${HALVOREN_UI_DIR}/e2e/*")
  add_custom_command(
    OUTPUT "${HALVOREN_PAGE_DIR}/page-tests.stamp"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${HALVOREN_PAGE_DIR}/e2e"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${HALVOREN_UI_DIR}/e2e" "${HALVOREN_PAGE_DIR}/e2e"
    COMMAND "${CMAKE_COMMAND}" -E copy ${_page_test_top_paths} "${HALVOREN_PAGE_DIR}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${HALVOREN_PAGE_DIR}/page-tests.stamp"
    DEPENDS "${HALVOREN_PAGE_DIR}/npm-ci.stamp" ${_page_test_top_paths} ${_page_e2e_sources}
    COMMENT "Copying the page's test configuration and browser tests"
    VERBATIM)
  set(_page_test_outputs "${HALVOREN_PAGE_DIR}/page-tests.stamp")

  set(_vitest "${HALVOREN_PAGE_DIR}/node_modules/.bin/vitest")
  set(_page_product_env
    "HALVOREN_PRODUCT_FILE=${PROJECT_SOURCE_DIR}/product.json"
    "HALVOREN_BUILTIN_CATALOG_FILE=${PROJECT_SOURCE_DIR}/src/catalog/builtin_catalog.json")
  add_test(NAME page_unit_tests COMMAND "${_vitest}" run WORKING_DIRECTORY "${HALVOREN_PAGE_DIR}")
  set_tests_properties(page_unit_tests PROPERTIES ENVIRONMENT "${_page_product_env}" TIMEOUT 600)

  if(HALVOREN_TEST_HOOKS)
    # The browser tests serve the page under the policy that this build's shell sends.
    set(_page_policy "${HALVOREN_PAGE_DIR}/page-policy.txt")
    add_custom_command(
      OUTPUT "${_page_policy}"
      COMMAND sh -c "\"$0\" > \"$1\"" "$<TARGET_FILE:print_page_policy>" "${_page_policy}"
      DEPENDS print_page_policy
      COMMENT "Writing the page's content policy for the browser tests"
      VERBATIM)
    list(APPEND _page_test_outputs "${_page_policy}")
    add_test(NAME page_browser_tests
      COMMAND "${_vitest}" run --config vitest.e2e.config.ts
      WORKING_DIRECTORY "${HALVOREN_PAGE_DIR}")
    # A browser per file, one file after another: on a busy machine this takes many minutes.
    set_tests_properties(page_browser_tests PROPERTIES TIMEOUT 1800 ENVIRONMENT
      "HALVOREN_PAGE_DIST=${HALVOREN_PAGE_OUTPUT};HALVOREN_PAGE_POLICY_FILE=${_page_policy};HALVOREN_PAGE_ARTIFACTS=${PROJECT_BINARY_DIR}/artifacts/page")
  endif()
  add_custom_target(page_test_files ALL DEPENDS ${_page_test_outputs})
endif()

if(HALVOREN_TESTS)
  halvoren_add_test(app_tests
    SOURCES app/app_context_test.cpp app/asset_table_test.cpp
    LIBS halvoren_app PkgConfig::BROTLIENC)
  target_compile_definitions(app_tests PRIVATE HALVOREN_PAGE_OUTPUT="${HALVOREN_PAGE_OUTPUT}")
endif()
