# Builds and runs the consumer project against the library: MODE is
# "find_package" (install BUILD_DIR into a prefix first) or "subdirectory".
# The consumer gets the flags of the build under test, so that a sanitizer
# build links its runtime, and no optimisation of its own: a subdirectory
# build proves the packaging, not the speed.
set(work "${WORK_DIR}/${MODE}")
file(REMOVE_RECURSE "${work}")
set(configure_args -S "${CONSUMER_DIR}" -B "${work}/build" -G Ninja
  "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}")
if(MODE STREQUAL "find_package")
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}"
      --prefix "${work}/prefix"
    RESULT_VARIABLE status OUTPUT_QUIET)
  if(status)
    message(FATAL_ERROR "install failed: ${status}")
  endif()
  list(APPEND configure_args "-DCMAKE_PREFIX_PATH=${work}/prefix")
else()
  list(APPEND configure_args "-DSERVICE_SOURCE_DIR=${SOURCE_DIR}")
endif()
foreach(step IN ITEMS configure build run run_sync)
  if(step STREQUAL "configure")
    set(command ${CMAKE_COMMAND} ${configure_args})
  elseif(step STREQUAL "build")
    set(command ${CMAKE_COMMAND} --build "${work}/build")
  elseif(step STREQUAL "run")
    set(command "${work}/build/consumer")
  else()
    set(command "${work}/build/sync_consumer")
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(status)
    message(FATAL_ERROR "${step} failed (${status}):\n${out}")
  endif()
endforeach()
