# Read by cpack before each generator runs (CPACK_PROJECT_CONFIG_FILE).

# Every date in a package (archive members, manual pages, changelog) is the one the build was
# configured with, so a rebuild of the same tree gives the same package.
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_DBLOADER_SOURCE_DATE_EPOCH}")

# The installer is dbloader-VERSION-setup.exe, beside the zip dbloader-VERSION-win64.zip.
if(CPACK_GENERATOR STREQUAL "NSIS")
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-setup")
endif()
