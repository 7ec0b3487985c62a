# Debian packages with CPack, one per install component (make deb):
#   libvilnordll1     the engine library with its SONAME
#   libvilnordll-dev  the header, the link-time library, pkg-config and CMake files
#   vilnor            the vilnor command
#   vilnor-rebol      the REBOL library
#   phpX.Y-vilnorapi  the PHP extension with its ini file, when VILNOR_PHP_MODULE
#                     names a module built for the packages (scripts/deb.sh)
# The packages install under /usr, so the build they come from is configured
# with CMAKE_INSTALL_PREFIX=/usr (Debian's multiarch library folder).
set(VILNOR_PHP_MODULE "" CACHE FILEPATH "The PHP extension module to package (built without a run path)")

set(vilnor_components Runtime Development Tools)
if(TARGET vilnorapi)
  list(APPEND vilnor_components Rebol)
endif()

if(VILNOR_PHP_MODULE)
  find_program(VILNOR_PHP_CONFIG NAMES php-config8.2 php-config REQUIRED)
  execute_process(COMMAND ${VILNOR_PHP_CONFIG} --extension-dir OUTPUT_VARIABLE vilnor_php_extension_dir
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${VILNOR_PHP_CONFIG} --version OUTPUT_VARIABLE vilnor_php_version
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${VILNOR_PHP_CONFIG} --phpapi OUTPUT_VARIABLE vilnor_php_api
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" vilnor_php_branch "${vilnor_php_version}")
  # Debian keeps one ini file per module in mods-available and enables it
  # for each SAPI with phpenmod (the package's scripts call it).
  set(vilnor_php_mods_dir /etc/php/${vilnor_php_branch}/mods-available)
  install(FILES ${VILNOR_PHP_MODULE} DESTINATION ${vilnor_php_extension_dir} COMPONENT Php EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_SOURCE_DIR}/php/vilnorapi.ini DESTINATION ${vilnor_php_mods_dir} COMPONENT Php
          EXCLUDE_FROM_ALL)
  list(APPEND vilnor_components Php)
  set(vilnor_php_control ${CMAKE_BINARY_DIR}/cmake/php-deb)
  foreach(script postinst postrm)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/php.${script}.in ${vilnor_php_control}/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                    WORLD_EXECUTE)
  endforeach()
  file(WRITE ${vilnor_php_control}/conffiles "${vilnor_php_mods_dir}/vilnorapi.ini\n")
endif()

# The package of each component; every package carries the licence as its
# copyright file, which only the packages' installs of a component take
# (EXCLUDE_FROM_ALL).
set(vilnor_package_Runtime libvilnordll${PROJECT_VERSION_MAJOR})
set(vilnor_package_Development libvilnordll-dev)
set(vilnor_package_Tools vilnor)
set(vilnor_package_Rebol vilnor-rebol)
set(vilnor_package_Php php${vilnor_php_branch}-vilnorapi)
foreach(component ${vilnor_components})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${vilnor_package_${component}})
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${vilnor_package_${component}}
          RENAME copyright COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vilnor)
set(CPACK_PACKAGE_VENDOR "The Vilnor authors")
set(CPACK_PACKAGE_CONTACT "The Vilnor authors")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL ${vilnor_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Dependencies on the system's libraries from dpkg-shlibdeps, on each other
# from the components' DEPENDS, at exactly this version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds the engine library the REBOL and PHP modules link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_STRIP_FILES ON)
# The library's shlibs file (what a program linked with it depends on), and
# scripts that run ldconfig where CPack's own would, but leave the running
# system alone in an install into another root. Control files keep their
# names in the package, so each package's lie in a folder of their own.
function(vilnor_ldconfig_scripts component)
  set(dir ${CMAKE_BINARY_DIR}/cmake/deb-${component})
  foreach(script postinst postrm)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/ldconfig.${script} ${dir}/${script} COPYONLY)
  endforeach()
  set(CPACK_DEBIAN_${component}_PACKAGE_CONTROL_EXTRA ${ARGN} ${dir}/postinst ${dir}/postrm PARENT_SCOPE)
endfunction()
set(vilnor_shlibs ${CMAKE_BINARY_DIR}/cmake/deb-RUNTIME/shlibs)
file(WRITE ${vilnor_shlibs}
     "libvilnordll ${PROJECT_VERSION_MAJOR} libvilnordll${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})\n")
vilnor_ldconfig_scripts(RUNTIME ${vilnor_shlibs})
vilnor_ldconfig_scripts(REBOL)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION database)
if(VILNOR_PHP_MODULE)
  set(CPACK_DEBIAN_PHP_PACKAGE_SECTION php)
  set(CPACK_DEBIAN_PHP_PACKAGE_DEPENDS "phpapi-${vilnor_php_api}")
  set(CPACK_DEBIAN_PHP_PACKAGE_PROVIDES "php-vilnorapi")
  set(CPACK_DEBIAN_PHP_PACKAGE_CONTROL_EXTRA ${vilnor_php_control}/postinst
                                             ${vilnor_php_control}/postrm ${vilnor_php_control}/conffiles)
endif()

include(CPack)

# A component's description is its package's: the first line the synopsis.
set(vilnor_about "Vilnor is an embedded transactional object store for scripting languages: objects \
with references, B-tree indices and transactions in one file.")
cpack_add_component(Runtime DISPLAY_NAME "engine library"
                    DESCRIPTION "Vilnor object store: the engine library\n${vilnor_about}\n \
This package holds the engine, libvilnordll.so.${PROJECT_VERSION_MAJOR}, with its C interface.")
cpack_add_component(Development DISPLAY_NAME "development files" DEPENDS Runtime
                    DESCRIPTION "Vilnor object store: development files\n${vilnor_about}\n \
This package holds the header vilnor.h, the link-time library, the pkg-config file vilnor.pc \
and the CMake package Vilnor (find_package(Vilnor), target Vilnor::vilnor).")
cpack_add_component(Tools DISPLAY_NAME "the vilnor command"
                    DESCRIPTION "Vilnor object store: the vilnor command\n${vilnor_about}\n \
This package holds the vilnor command: info, check, dump, classes, index, stat, gc, export \
and import inspect, verify, back up and restore databases.")
if(TARGET vilnorapi)
  cpack_add_component(Rebol DISPLAY_NAME "REBOL library" DEPENDS Runtime
                      DESCRIPTION "Vilnor object store: the REBOL library\n${vilnor_about}\n \
This package holds libvilnorapi.so, the rapi_* routines REBOL scripts call.")
endif()
if(VILNOR_PHP_MODULE)
  cpack_add_component(Php DISPLAY_NAME "PHP extension" DEPENDS Runtime
                      DESCRIPTION "Vilnor object store: the PHP extension\n${vilnor_about}\n \
This package holds the PHP extension vilnorapi, the vilnor_* script functions, enabled for \
every SAPI of PHP ${vilnor_php_branch}.")
endif()
