# The Windows build's outside libraries: Debian's sources of libsodium, libcurl (Schannel) and
# ICU's common library, cross-compiled static by scripts/windows_deps.sh on the first configure
# (later configures find them built and only check their stamps). The presets share one folder,
# since the libraries do not depend on the build type.
set(HALVOREN_WINDOWS_DEPS "${PROJECT_BINARY_DIR}/deps" CACHE PATH "Where the Windows libraries are built")
set(_deps_script "${PROJECT_SOURCE_DIR}/scripts/windows_deps.sh")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_deps_script}")
execute_process(COMMAND bash "${_deps_script}" "${HALVOREN_WINDOWS_DEPS}" RESULT_VARIABLE _deps_result)
if(NOT _deps_result EQUAL 0)
  message(FATAL_ERROR "The Windows libraries could not be built (logs in ${HALVOREN_WINDOWS_DEPS}/logs)")
endif()

set(_prefix "${HALVOREN_WINDOWS_DEPS}/prefix")

add_library(halvoren_dep_sodium INTERFACE)
target_include_directories(halvoren_dep_sodium SYSTEM INTERFACE "${_prefix}/include")
target_compile_definitions(halvoren_dep_sodium INTERFACE SODIUM_STATIC)
target_link_libraries(halvoren_dep_sodium INTERFACE "${_prefix}/lib/libsodium.a")

add_library(halvoren_dep_curl INTERFACE)
target_include_directories(halvoren_dep_curl SYSTEM INTERFACE "${_prefix}/include")
target_compile_definitions(halvoren_dep_curl INTERFACE CURL_STATICLIB)
target_link_libraries(halvoren_dep_curl INTERFACE "${_prefix}/lib/libcurl.a" bcrypt advapi32 crypt32
                      secur32 ws2_32)

# The common library with the built-in data object that holds the UTS #46 mapping alone.
add_library(halvoren_dep_icu INTERFACE)
target_include_directories(halvoren_dep_icu SYSTEM INTERFACE "${_prefix}/include")
target_compile_definitions(halvoren_dep_icu INTERFACE U_STATIC_IMPLEMENTATION)
target_link_libraries(halvoren_dep_icu INTERFACE "${_prefix}/lib/libsicuuc.a"
                      "${_prefix}/lib/libicudata.a" advapi32)
