# Application context and the embedded page.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
add_library(halvoren_app_context STATIC
  app/app_context.cpp
  app/asset_table.cpp
  app/embedded_assets_empty.cpp)
target_link_libraries(halvoren_app_context PUBLIC halvoren_support
                      PRIVATE PkgConfig::BROTLIDEC halvoren_warnings)
