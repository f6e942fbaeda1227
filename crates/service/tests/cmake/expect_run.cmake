# Runs COMMAND (a list) and fails unless it exits with STATUS, its combined
# output matches every regular expression in MATCH and none in REJECT.
execute_process(COMMAND ${COMMAND}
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
