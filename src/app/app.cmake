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
          "${HALVOREN_NPM}" run --silent build -- --outDir dist --emptyOutDir --logLevel warn
  COMMAND pack_assets "${HALVOREN_PAGE_OUTPUT}" "${_embedded_assets}"
  WORKING_DIRECTORY "${HALVOREN_PAGE_DIR}"
  DEPENDS "${HALVOREN_PAGE_DIR}/npm-ci.stamp" ${_page_top_paths} ${_page_sources}
          "${PROJECT_SOURCE_DIR}/product.json" pack_assets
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

if(HALVOREN_TESTS)
  halvoren_add_test(app_tests
    SOURCES app/app_context_test.cpp app/asset_table_test.cpp
    LIBS halvoren_app PkgConfig::BROTLIENC)
  target_compile_definitions(app_tests PRIVATE HALVOREN_PAGE_OUTPUT="${HALVOREN_PAGE_OUTPUT}")
endif()
