# Runs recipient-ingest in a fresh folder and checks what it did.
#   WORK      the folder, emptied first; FILES are copied into it
#   PREPARE   a command that must succeed first (e.g. write a snapshot)
#   COMMAND   the command under test, run in WORK; STDIN names its input
#   STATUS    its expected exit status; MATCH / REJECT: regular expressions
#             that its stdout+stderr must / must not match
#   SAME      pairs of files in WORK that must be equal, byte for byte
#   ABSENT    globs in WORK that must match no file
#   PRESENT   files in WORK that must still be there
#   KEEP      files in WORK that the command must leave as they were
#   MODE      pairs of a file in WORK and its expected mode (octal, as `stat
#             -c %a` prints it)
#   OWNER     pairs of a file in WORK and its expected "user:group"; prints
#             "SKIP:" and stops unless running as root (only root can chown)
#   UNREADABLE  a file in WORK to make unreadable first; prints "SKIP:" and
#             stops where that cannot work (as root, mode bits do not stop a read)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
foreach(source IN LISTS FILES)
  file(COPY "${source}" DESTINATION "${WORK}")
endforeach()

if(UNREADABLE)
  file(CHMOD "${WORK}/${UNREADABLE}" PERMISSIONS OWNER_WRITE)
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(uid STREQUAL "0")
    message("SKIP: running as root, a file's mode does not stop reading it")
    return()
  endif()
endif()

if(OWNER)
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT uid STREQUAL "0")
    message("SKIP: not running as root, files cannot be given to others")
    return()
  endif()
endif()

if(PREPARE)
  execute_process(COMMAND ${PREPARE} WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "preparing failed (${status}):\n${out}${err}")
  endif()
endif()

# Kept copies live outside WORK, where the ABSENT globs cannot see them.
set(kept "${WORK}.kept")
file(REMOVE_RECURSE "${kept}")
foreach(name IN LISTS KEEP)
  file(COPY "${WORK}/${name}" DESTINATION "${kept}")
endforeach()

include("${CMAKE_CURRENT_LIST_DIR}/../../tests/cmake/expect_run.cmake")

foreach(name IN LISTS KEEP)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
    "${WORK}/${name}" "${kept}/${name}" RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${name} was changed\n${output}")
  endif()
endforeach()
foreach(name IN LISTS PRESENT)
  if(NOT EXISTS "${WORK}/${name}")
    message(FATAL_ERROR "${name} is gone\n${output}")
  endif()
endforeach()
# Fails unless each file of `pairs` (file, expected, ...) shows its expected
# value through `stat -c FORMAT`.
function(expect_stat format pairs)
  list(LENGTH pairs count)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET pairs ${i} name)
    list(GET pairs ${j} expected)
    execute_process(COMMAND stat -c ${format} "${WORK}/${name}"
      OUTPUT_VARIABLE actual OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT actual STREQUAL expected)
      message(FATAL_ERROR "${name}: stat ${format} gives ${actual}, expected ${expected}")
    endif()
  endforeach()
endfunction()
expect_stat(%a "${MODE}")
expect_stat(%U:%G "${OWNER}")
list(LENGTH SAME count)
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET SAME ${i} left)
    list(GET SAME ${j} right)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
      "${WORK}/${left}" "${WORK}/${right}" RESULT_VARIABLE differ)
    if(NOT differ EQUAL 0)
      message(FATAL_ERROR "${left} and ${right} differ\n${output}")
    endif()
  endforeach()
endif()
foreach(pattern IN LISTS ABSENT)
  file(GLOB found "${WORK}/${pattern}")
  if(found)
    message(FATAL_ERROR "unexpected files: ${found}")
  endif()
endforeach()
