# Files of the source tree built into a program: a header that holds each file's bytes.
#   dbloader_embed_files(OUTPUT HEADER NAMESPACE NS FILES FILE...)
# HEADER (in the build tree) declares NS::File {name, body} and NS::FILES, one entry per file,
# named by the file's name; it is made again whenever one of the files changes.
function(dbloader_embed_files)
  cmake_parse_arguments(EMBED "" "OUTPUT;NAMESPACE" "FILES" ${ARGN})
  add_custom_command(
    OUTPUT ${EMBED_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${EMBED_OUTPUT} -DNAMESPACE=${EMBED_NAMESPACE}
            "-DFILES=${EMBED_FILES}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${EMBED_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${EMBED_NAMESPACE} files"
    VERBATIM)
endfunction()
