# Installs the library into a fresh prefix and builds the consumer program
# with nothing but `pkg-config --cflags --libs` of its libraries, then
# runs it.
#   BUILD_DIR      the build tree to install; with SHARED, the source tree is
#                  first configured and built into WORK_DIR as shared libraries
#   SOURCE_DIR     the project, for SHARED
#   SHARED         also check the soname and the "library" component's files
#   CONSUMER       the consumer's main.cpp
#   SYNC_CONSUMER  the consumer of the sync library alone
#   CXX_COMPILER, CXX_FLAGS, EXE_LINKER_FLAGS: as the build under test uses
#   VERSION        the project version the files must carry
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(status)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${status}):\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

if(SHARED)
  set(BUILD_DIR "${WORK_DIR}/build")
  # Unoptimised: this build proves the packaging, not the speed.
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${BUILD_DIR}" -G Ninja
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    -DBUILD_SHARED_LIBS=ON -DSERVICE_WARNINGS_AS_ERRORS=ON
    -DSERVICE_BUILD_TESTS=OFF -DSERVICE_BUILD_TOOLS=OFF
    -DSERVICE_BUILD_BENCHMARKS=OFF)
  run(${CMAKE_COMMAND} --build "${BUILD_DIR}" --target service
    service_github_projects service_recipient_store service_recipient_sync)

  # The run-time component is the versioned library and its soname link.
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/runtime"
    --component library)
  file(GLOB_RECURSE runtime RELATIVE "${WORK_DIR}/runtime"
    LIST_DIRECTORIES false "${WORK_DIR}/runtime/*")
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" major_minor "${VERSION}")
  list(TRANSFORM runtime REPLACE ".*/" "")
  list(SORT runtime)
  set(expected "libservice.so.${major_minor};libservice.so.${VERSION}"
    "libservice_github_projects.so.${major_minor}"
    "libservice_github_projects.so.${VERSION}"
    "libservice_recipient_store.so.${major_minor}"
    "libservice_recipient_store.so.${VERSION}"
    "libservice_recipient_sync.so.${major_minor}"
    "libservice_recipient_sync.so.${VERSION}")
  if(NOT runtime STREQUAL expected)
    message(FATAL_ERROR "library component: ${runtime}, expected ${expected}")
  endif()
endif()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
file(GLOB_RECURSE pc_files "${prefix}/*/service.pc")
if(NOT pc_files MATCHES "/pkgconfig/service.pc$")
  message(FATAL_ERROR "no pkgconfig/service.pc under ${prefix}: ${pc_files}")
endif()
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
get_filename_component(libdir "${pc_dir}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")

run(pkg-config --modversion service)
if(NOT out STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "pkg-config --modversion service: ${out}")
endif()
# The headers live in the package's own folder, which is what -I names.
file(GLOB_RECURSE headers RELATIVE "${prefix}" "${prefix}/*.hpp")
list(FILTER headers EXCLUDE REGEX "^include/service/(sync|service)/")
if(headers OR NOT EXISTS "${prefix}/include/service/sync/github_ingest.hpp")
  message(FATAL_ERROR "headers outside include/service/: ${headers}")
endif()
run(pkg-config --cflags --libs service)
# The prefix comes from where the file lies, not from the configured prefix.
if(NOT out MATCHES "-I${prefix}/[^ ]*include/service( |\n)" OR
   NOT out MATCHES "-lservice")
  message(FATAL_ERROR "pkg-config --cflags --libs service: ${out}")
endif()
run(pkg-config --cflags --libs service_github_projects service_recipient_store)
if(NOT out MATCHES "-lservice_github_projects" OR
   NOT out MATCHES "-lservice_recipient_store")
  message(FATAL_ERROR "pkg-config --cflags --libs service_github_projects service_recipient_store: ${out}")
endif()
separate_arguments(pkg_flags UNIX_COMMAND "${out}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${EXE_LINKER_FLAGS}")
run(${CXX_COMPILER} -std=c++23 ${cxx_flags} "${CONSUMER}"
  -o "${WORK_DIR}/consumer" ${pkg_flags} ${link_flags})

run(pkg-config --cflags --libs service_recipient_sync)
if(NOT out MATCHES "-lservice_recipient_sync")
  message(FATAL_ERROR "pkg-config --cflags --libs service_recipient_sync: ${out}")
endif()
separate_arguments(sync_flags UNIX_COMMAND "${out}")
# Shared, the sync library needs the GitHub source's library, which the
# linker finds beside it only when told where to look outside its own path.
run(${CXX_COMPILER} -std=c++23 ${cxx_flags} "${SYNC_CONSUMER}"
  -o "${WORK_DIR}/sync_consumer" ${sync_flags} ${link_flags}
  "-Wl,-rpath-link,${libdir}")

if(SHARED)
  run(readelf -d "${WORK_DIR}/consumer")
  if(NOT out MATCHES "NEEDED[^\n]*\\[libservice\\.so\\.${major_minor}\\]")
    message(FATAL_ERROR "consumer does not need the soname:\n${out}")
  endif()
  set(ENV{LD_LIBRARY_PATH} "${libdir}")
endif()
run("${WORK_DIR}/consumer")
run("${WORK_DIR}/sync_consumer")
