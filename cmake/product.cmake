# Reads product.json (the one home of the product's configuration) and turns it into a header.
set(_product_file "${PROJECT_SOURCE_DIR}/product.json")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_product_file}")
file(READ "${_product_file}" _product_json)

foreach(_pair
    "identifier;PRODUCT_IDENTIFIER"
    "productName;PRODUCT_NAME"
    "version;PRODUCT_VERSION"
    "userAgentProduct;PRODUCT_USER_AGENT_PRODUCT"
    "apiBase;PRODUCT_API_BASE"
    "catalogBase;PRODUCT_CATALOG_BASE"
    "serviceDomain;PRODUCT_SERVICE_DOMAIN"
    "siteOrigin;PRODUCT_SITE_ORIGIN"
    "pinnedAppId;PRODUCT_PINNED_APP_ID"
    "releasePublicKey;PRODUCT_RELEASE_PUBLIC_KEY")
  list(GET _pair 0 _key)
  list(GET _pair 1 _var)
  string(JSON _value GET "${_product_json}" "${_key}")
  if(_value MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "product.json: ${_key} holds a character that the generated header cannot carry")
  endif()
  set(${_var} "${_value}")
endforeach()

# Lists become the element texts of a C++ initializer list.
string(JSON _count LENGTH "${_product_json}" retiredAppIds)
set(PRODUCT_RETIRED_APP_IDS "")
math(EXPR _last "${_count} - 1")
foreach(_index RANGE ${_last})
  string(JSON _id GET "${_product_json}" retiredAppIds ${_index})
  if(NOT _id MATCHES "^[a-z0-9-]+$")
    message(FATAL_ERROR "product.json: retiredAppIds holds an invalid application id: ${_id}")
  endif()
  string(APPEND PRODUCT_RETIRED_APP_IDS "\"${_id}\", ")
endforeach()
set(PRODUCT_RETIRED_APP_COUNT ${_count})

set(PRODUCT_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
configure_file("${PROJECT_SOURCE_DIR}/cmake/product_config.hpp.in"
               "${PRODUCT_GENERATED_DIR}/product_config.hpp" @ONLY)
