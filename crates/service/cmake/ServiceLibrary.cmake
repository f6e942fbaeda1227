# What every library of the service package shares, in one call after its
# add_library(<target> sources...):
#
#   service_library_target(<target> EXPORT_NAME <name>
#     [BASE_DIRS <dirs>...]   # where its headers' include paths start; src
#     HEADERS <files>...)     # its public headers, installed with it
#
# gives it the ALIAS service::<name> (the name it is exported under), C++23
# for its users, no compiler extensions, position-independent code (a
# consumer may link it into a shared library), the project's warnings and
# SERVICE_LIBRARY_COMPILE_OPTIONS.
include_guard(GLOBAL)

function(service_library_target target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "EXPORT_NAME" "BASE_DIRS;HEADERS")
  if(NOT ARG_BASE_DIRS)
    set(ARG_BASE_DIRS src)
  endif()
  add_library(service::${ARG_EXPORT_NAME} ALIAS ${target})
  target_sources(${target} PUBLIC
    FILE_SET HEADERS BASE_DIRS ${ARG_BASE_DIRS} FILES ${ARG_HEADERS})
  target_compile_features(${target} PUBLIC cxx_std_23)
  set_target_properties(${target} PROPERTIES
    CXX_EXTENSIONS OFF
    POSITION_INDEPENDENT_CODE ON
    EXPORT_NAME ${ARG_EXPORT_NAME})
  service_set_warnings(${target})
  target_compile_options(${target} PRIVATE ${SERVICE_LIBRARY_COMPILE_OPTIONS})
endfunction()
