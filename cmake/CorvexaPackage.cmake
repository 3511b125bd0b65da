# The Debian package: `cpack -G DEB` in a build folder makes corvexa_<version>_<arch>.deb of
# everything the installation puts under /usr (the libraries, headers, corvexa-rec with its manual
# page and completions, corvexa.pc, the CMake package, the licence and the notice of third-party
# libraries). Its dependencies come from the shared libraries the files link (dpkg-shlibdeps).
set(CPACK_PACKAGE_NAME corvexa)
set(CPACK_PACKAGE_VENDOR "The Corvexa developers")
set(CPACK_PACKAGE_CONTACT "The Corvexa developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Audio-recorder engine with its capture and encoder libraries and corvexa-rec")
set(CPACK_PACKAGE_DESCRIPTION
    "Corvexa records system sound, the microphone or both into a compressed audio file. It is a
shared library whose interface is a set of plain-C functions, with its capture library (Pelmora),
its encoder library (Tessaline) and the command-line recorder corvexa-rec.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
