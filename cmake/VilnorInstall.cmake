# Install rules: the C library with its header, a pkg-config file and a
# CMake package (find_package(Vilnor), target Vilnor::vilnor), the vilnor
# command and the REBOL library.
#   cmake --install build --prefix PREFIX
# Each rule belongs to a component, one Debian package each (VilnorPackage.cmake):
# Runtime, Development, Tools, Rebol.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The engine is linked by its SONAME (libvilnordll.so.MAJOR); a new major
# version is a change of the exports that breaks callers.
set_target_properties(vilnordll PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                                           EXPORT_NAME vilnor)
target_include_directories(vilnordll INTERFACE $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
                                               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS vilnordll EXPORT VilnorTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
install(FILES ${CMAKE_SOURCE_DIR}/include/vilnor.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
install(TARGETS vilnor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
if(TARGET vilnorapi)
  # Loaded by REBOL scripts by its file name; it finds the engine beside it.
  set_target_properties(vilnorapi PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS vilnorapi LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Rebol)
endif()

set(VILNOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vilnor)
install(EXPORT VilnorTargets NAMESPACE Vilnor:: DESTINATION ${VILNOR_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/VilnorConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/cmake/VilnorConfig.cmake INSTALL_DESTINATION ${VILNOR_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/VilnorConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/VilnorConfig.cmake ${CMAKE_BINARY_DIR}/cmake/VilnorConfigVersion.cmake
        DESTINATION ${VILNOR_CMAKE_DIR} COMPONENT Development)

# pkg-config: relative to the file's own place, because the prefix is chosen
# only at install time (--prefix).
file(RELATIVE_PATH VILNOR_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VILNOR_PC_TO_PREFIX "${VILNOR_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/vilnor.pc.in ${CMAKE_BINARY_DIR}/cmake/vilnor.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cmake/vilnor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
