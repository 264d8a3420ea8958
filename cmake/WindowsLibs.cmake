# The libraries the Windows programs link statically, cross-built from Debian's source packages
# by scripts/windows-libs.sh BUILD into BUILD/winlibs/prefix, which DBLOADER_WINLIBS names
# (configure_windows in scripts/common.sh runs the script and passes it). Targets:
#   dbl_sqlite3   SQLite
#   dbl_libpq     libpq, PostgreSQL's client library, with TLS through OpenSSL
# Each carries the upstream versions it is built from as compile definitions, strings such as
# "3.40.1": DBLOADER_SQLITE_VERSION; DBLOADER_LIBPQ_VERSION and DBLOADER_OPENSSL_VERSION. The
# same names are CMake variables here, and DBLOADER_WINLIBS_LICENSES is the folder of their
# licences (SQLite.txt, PostgreSQL.txt, OpenSSL.txt) that the packages carry.
set(DBLOADER_WINLIBS "" CACHE PATH
    "The Windows libraries' prefix: BUILD/winlibs/prefix, made by scripts/windows-libs.sh BUILD")
if(NOT EXISTS "${DBLOADER_WINLIBS}/versions.txt")
  message(FATAL_ERROR "The Windows build links SQLite, libpq and OpenSSL from "
                      "DBLOADER_WINLIBS (now '${DBLOADER_WINLIBS}'): run "
                      "scripts/windows-libs.sh ${CMAKE_BINARY_DIR} and configure with "
                      "-DDBLOADER_WINLIBS=${CMAKE_BINARY_DIR}/winlibs/prefix")
endif()

file(READ ${DBLOADER_WINLIBS}/versions.txt versions)
foreach(library sqlite libpq openssl)
  if(NOT versions MATCHES "(^|\n)${library}=([0-9]+(\\.[0-9]+)+)\n")
    message(FATAL_ERROR "${DBLOADER_WINLIBS}/versions.txt names no version of ${library}")
  endif()
  string(TOUPPER ${library} name)
  set(DBLOADER_${name}_VERSION ${CMAKE_MATCH_2})
endforeach()
set(DBLOADER_WINLIBS_LICENSES ${DBLOADER_WINLIBS}/licenses)

set(lib ${DBLOADER_WINLIBS}/lib)
add_library(dbl_sqlite3 INTERFACE)
target_include_directories(dbl_sqlite3 SYSTEM INTERFACE ${DBLOADER_WINLIBS}/include)
target_link_libraries(dbl_sqlite3 INTERFACE ${lib}/libsqlite3.a)
target_compile_definitions(dbl_sqlite3 INTERFACE
                           DBLOADER_SQLITE_VERSION="${DBLOADER_SQLITE_VERSION}")

# By full paths, in the order that each archive's calls into the next need; then the Windows
# libraries they call (sockets, SSPI, the certificate store).
add_library(dbl_libpq INTERFACE)
target_include_directories(dbl_libpq SYSTEM INTERFACE ${DBLOADER_WINLIBS}/include)
target_link_libraries(dbl_libpq INTERFACE ${lib}/libpq.a ${lib}/libpgcommon.a ${lib}/libpgport.a
                                          ${lib}/libssl.a ${lib}/libcrypto.a ws2_32 secur32 crypt32)
target_compile_definitions(dbl_libpq INTERFACE DBLOADER_LIBPQ_VERSION="${DBLOADER_LIBPQ_VERSION}"
                                               DBLOADER_OPENSSL_VERSION="${DBLOADER_OPENSSL_VERSION}")
unset(lib)
