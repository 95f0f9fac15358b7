# Embeds a text file into a generated header as a std::string_view constant, so the program
# carries it without reading any file at run time.
function(halvoren_embed_text source header constant)
  get_filename_component(_in "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(_out "${PRODUCT_GENERATED_DIR}/${header}")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND "${CMAKE_COMMAND}" -DIN=${_in} -DOUT=${_out} -DCONSTANT=${constant}
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_text_run.cmake"
    DEPENDS "${_in}" "${PROJECT_SOURCE_DIR}/cmake/embed_text_run.cmake"
    COMMENT "Embedding ${source}")
endfunction()
