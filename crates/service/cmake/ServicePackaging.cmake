# Installs a library of the service package: the library file, its headers,
# its place in the package's export set and a pkg-config file beside the
# CMake package. Another library of the package needs one call:
#
#   service_install_library(<target> DESCRIPTION <text>
#     [REQUIRES <pkg-config modules>...]          # what its headers need
#     [PRIVATE_REQUIRES <pkg-config modules>...]) # what only its code needs
#
# Components: "library" holds what a program needs at run time (the shared
# library), "development" the headers, the static or linker library, the CMake
# package and the pkg-config files, "tool" the command-line tool.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(SERVICE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# Every library's headers go into a folder of the package's own, so that
# <sync/...> cannot collide with another package's; that folder is on the
# include path of the exported targets (the file set's destination) and of
# the pkg-config files, so consumers still write #include <sync/...>.
set(SERVICE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/service)

# 0.x releases may break the ABI with each minor release (the CMake package
# promises SameMinorVersion), so the soname carries the minor then.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(SERVICE_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(SERVICE_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

# The pkg-config file finds its prefix from where it lies, so that an install
# with `cmake --install --prefix` elsewhere still points at its own files.
function(_service_pkg_config_dirs)
  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR
     IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}" PARENT_SCOPE)
    set(PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}" PARENT_SCOPE)
    set(PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}/service" PARENT_SCOPE)
    return()
  endif()
  # One ".." for each folder between the prefix and the file.
  string(REGEX REPLACE "[^/]+" ".." up "${pc_dir}")
  set(PC_PREFIX "\${pcfiledir}/${up}" PARENT_SCOPE)
  set(PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}" PARENT_SCOPE)
  set(PC_INCLUDEDIR "\${prefix}/${SERVICE_INSTALL_INCLUDEDIR}" PARENT_SCOPE)
endfunction()

function(service_install_library target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DESCRIPTION"
    "REQUIRES;PRIVATE_REQUIRES")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set_target_properties(${target} PROPERTIES
      VERSION ${PROJECT_VERSION}
      SOVERSION ${SERVICE_SOVERSION})
  endif()
  install(TARGETS ${target} EXPORT serviceTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
      NAMELINK_COMPONENT development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
    FILE_SET HEADERS DESTINATION ${SERVICE_INSTALL_INCLUDEDIR}
      COMPONENT development)

  _service_pkg_config_dirs()
  set(PC_NAME ${target})
  set(PC_DESCRIPTION "${ARG_DESCRIPTION}")
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(output_name)
    set(PC_LIBRARY ${output_name})
  else()
    set(PC_LIBRARY ${target})
  endif()
  # A static archive carries no record of what it links: every program that
  # links it needs its private dependencies too.
  if(type STREQUAL "STATIC_LIBRARY")
    set(requires ${ARG_REQUIRES} ${ARG_PRIVATE_REQUIRES})
    set(private_requires "")
  else()
    set(requires ${ARG_REQUIRES})
    set(private_requires ${ARG_PRIVATE_REQUIRES})
  endif()
  list(JOIN requires ", " PC_REQUIRES)
  list(JOIN private_requires ", " PC_REQUIRES_PRIVATE)
  configure_file(${SERVICE_PACKAGING_DIR}/library.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endfunction()
