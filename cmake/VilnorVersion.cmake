# The project's version, read from the macros of include/vilnor.h, the one
# place it is written: sets VILNOR_VERSION ("MAJOR.MINOR.PATCH").
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/vilnor.h vilnor_version_lines
     REGEX "^#define VILNOR_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+$")
foreach(part MAJOR MINOR PATCH)
  set(vilnor_version_${part})
  foreach(line ${vilnor_version_lines})
    if(line MATCHES "^#define VILNOR_VERSION_${part} +([0-9]+)$")
      set(vilnor_version_${part} ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(vilnor_version_${part} STREQUAL "")
    message(FATAL_ERROR "include/vilnor.h defines no VILNOR_VERSION_${part}")
  endif()
endforeach()
set(VILNOR_VERSION ${vilnor_version_MAJOR}.${vilnor_version_MINOR}.${vilnor_version_PATCH})
