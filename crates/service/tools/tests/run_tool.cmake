# Runs recipient-ingest in a fresh folder and checks what it did.
#   WORK      the folder, emptied first; FILES are copied into it
#   PREPARE   a command that must succeed first (e.g. write a snapshot)
#   COMMAND   the command under test, run in WORK; STDIN names its input
#   STATUS    its expected exit status; MATCH / REJECT: regular expressions
#             that its stdout+stderr must / must not match
#   SAME      pairs of files in WORK that must be equal, byte for byte
#   ABSENT    globs in WORK that must match no file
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

if(PREPARE)
  execute_process(COMMAND ${PREPARE} WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "preparing failed (${status}):\n${out}${err}")
  endif()
endif()

include("${CMAKE_CURRENT_LIST_DIR}/../../tests/cmake/expect_run.cmake")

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
