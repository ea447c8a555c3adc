# Run by CPack for each package it makes: the portable .zip gets the files of
# packaging/windows/zip/ (its README.txt) beside quillmoor.exe; the installer does not.
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_INSTALLED_DIRECTORIES "${CPACK_QUILLMOOR_ZIP_EXTRA};.")
endif()
