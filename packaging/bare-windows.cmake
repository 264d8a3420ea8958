# cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DPROGRAM=NAME.exe -P bare-windows.cmake
# Fails when the Windows program imports a DLL that a bare Windows lacks: each program ships
# alone, with no DLL beside it.
cmake_minimum_required(VERSION 3.25)
# crypt32 (the certificate store) and secur32 (SSPI) are what libpq and OpenSSL call.
set(bare_windows kernel32 user32 gdi32 comctl32 comdlg32 shell32 shlwapi ole32 oleaut32 uxtheme
                 advapi32 setupapi msvcrt ws2_32 mswsock crypt32 secur32)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
set(extra)
foreach(import IN LISTS imports)
  string(REGEX REPLACE "^DLL Name: *" "" dll "${import}")
  string(TOLOWER "${dll}" dll)
  string(REGEX REPLACE "\\.dll$" "" name "${dll}")
  if(NOT name IN_LIST bare_windows)
    list(APPEND extra ${dll})
  endif()
endforeach()
if(extra)
  list(JOIN extra " " extra)
  message(FATAL_ERROR "${PROGRAM} needs DLLs a bare Windows lacks: ${extra}")
endif()
