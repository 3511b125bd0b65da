# Installation: the three libraries, their headers, corvexa-rec, the licence and the notice of
# third-party libraries, a pkg-config file (corvexa.pc) and a CMake package (find_package(Corvexa) gives Corvexa::corvexa, Corvexa::pelmora and
# Corvexa::tessaline).
include(CMakePackageConfigHelpers)

set(CORVEXA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Corvexa)
# Installed programs and libraries find their siblings relative to themselves.
file(RELATIVE_PATH corvexa_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

set(corvexa_installed_libraries "")
foreach(library tessaline pelmora corvexa)
  if(TARGET ${library})
    list(APPEND corvexa_installed_libraries ${library})
    set_target_properties(${library} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endforeach()

if(corvexa_installed_libraries)
  install(TARGETS ${corvexa_installed_libraries} EXPORT CorvexaTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT CorvexaTargets NAMESPACE Corvexa:: DESTINATION ${CORVEXA_CMAKE_DIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/include/corvexa.h ${PROJECT_SOURCE_DIR}/include/corvexa_ext.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(header src/pelmora/include/pelmora.h src/tessaline/include/tessaline.h)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${header})
    install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()
endforeach()

# The licence and the notice of the libraries the engine links.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvexa)

if(TARGET corvexa-rec)
  set_target_properties(corvexa-rec PROPERTIES INSTALL_RPATH "$ORIGIN/${corvexa_bin_to_lib}")
  install(TARGETS corvexa-rec RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The CMake package.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/CorvexaConfig.cmake.in [=[
@PACKAGE_INIT@
include("${CMAKE_CURRENT_LIST_DIR}/CorvexaTargets.cmake")
check_required_components(Corvexa)
]=])
configure_package_config_file(${CMAKE_CURRENT_BINARY_DIR}/CorvexaConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/CorvexaConfig.cmake INSTALL_DESTINATION ${CORVEXA_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/CorvexaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/CorvexaConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/CorvexaConfigVersion.cmake
        DESTINATION ${CORVEXA_CMAKE_DIR})

# The pkg-config file; the prefix follows the install prefix given at install time. A host
# linked with its flags carries the RUNPATH of the installed libraries, so it runs without
# ldconfig wherever the prefix is.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/corvexa.pc.in [=[
prefix=${pcfiledir}/@corvexa_pc_to_prefix@
exec_prefix=${prefix}
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: Corvexa
Description: Audio-recorder engine with its capture (Pelmora) and encoder (Tessaline) libraries
Version: @PROJECT_VERSION@
Libs: -L${libdir} -Wl,-rpath,${libdir} -lcorvexa -lpelmora
Cflags: -I${includedir}
]=])
file(RELATIVE_PATH corvexa_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" corvexa_pc_to_prefix "${corvexa_pc_to_prefix}")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/corvexa.pc.in ${CMAKE_CURRENT_BINARY_DIR}/corvexa.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/corvexa.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
