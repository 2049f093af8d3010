# cr_embed_files(<target> <namespace-symbol> FILES f1 f2 ...)
# Adds a generated source to <target> holding each file's bytes, reachable with
#   std::string_view <symbol>(std::string_view name)   (empty view when unknown)
# where name is the path relative to CMAKE_SOURCE_DIR.
function(cr_embed_files target symbol)
  cmake_parse_arguments(E "" "" "FILES" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${symbol}_embedded.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DSYMBOL=${symbol} -DROOT=${CMAKE_SOURCE_DIR}
            "-DFILES=${E_FILES}" -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    DEPENDS ${E_FILES} ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
