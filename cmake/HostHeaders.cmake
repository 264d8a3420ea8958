# Header-only libraries from Debian's packages for every build. The native build finds them as
# usual; the Windows build takes their own folder or file through a folder of links in the build
# tree, never /usr/include itself, whose C library headers are not mingw-w64's.
#   dbloader_header_library(TARGET PATH)   PATH: a header folder (/usr/include/nlohmann) or file
function(dbloader_header_library target path)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${path} is missing: install its Debian package (scripts/deps.sh)")
  endif()
  set(dir ${CMAKE_BINARY_DIR}/host-headers/${target})
  get_filename_component(leaf ${path} NAME)
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${path} ${dir}/${leaf} SYMBOLIC)
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${dir})
endfunction()
