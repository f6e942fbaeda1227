# Runs COMMAND (a list) and fails unless it exits with STATUS, its combined
# output matches every regular expression in MATCH and none in REJECT.
# Optional: WORK, the folder to run in; STDIN, a file there to read from.
# Leaves the combined output in `output` for a script that includes this.
set(run_options)
if(WORK)
  list(APPEND run_options WORKING_DIRECTORY "${WORK}")
endif()
if(STDIN)
  list(APPEND run_options INPUT_FILE "${WORK}/${STDIN}")
endif()
execute_process(COMMAND ${COMMAND} ${run_options}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
set(output "${out}${err}")
if(NOT "${status}" STREQUAL "${STATUS}")
  message(FATAL_ERROR "exit status ${status}, expected ${STATUS}; output:\n${output}")
endif()
foreach(pattern IN LISTS MATCH)
  if(NOT output MATCHES "${pattern}")
    message(FATAL_ERROR "output lacks /${pattern}/; output:\n${output}")
  endif()
endforeach()
foreach(pattern IN LISTS REJECT)
  if(output MATCHES "${pattern}")
    message(FATAL_ERROR "output has /${pattern}/; output:\n${output}")
  endif()
endforeach()
