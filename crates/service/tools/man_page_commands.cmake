# Writes OUT, a help2man include whose COMMANDS section holds, for each of
# COMMANDS (the words of one, such as "store import", the commands split by
# "|"), a subsection made by help2man from that command's own --help: its
# description, arguments and options. TOOL is the tool, HELP2MAN help2man.
string(REPLACE "|" ";" commands "${COMMANDS}")
set(include "[COMMANDS]\n")
foreach(command IN LISTS commands)
  execute_process(
    COMMAND ${HELP2MAN} --no-info --version-string unused
      --help-option "${command} --help" ${TOOL}
    RESULT_VARIABLE status OUTPUT_VARIABLE page ERROR_VARIABLE error)
  if(status)
    message(FATAL_ERROR "help2man on ${command} --help failed:\n${error}")
  endif()
  string(FIND "${page}" "\n.SH DESCRIPTION\n" start)
  if(start LESS 0)
    message(FATAL_ERROR "no description in the page of ${command}")
  endif()
  string(LENGTH "\n.SH DESCRIPTION\n" skip)
  math(EXPR start "${start} + ${skip}")
  string(SUBSTRING "${page}" ${start} -1 body)
  # Every command has --help; the page's own headings become paragraphs
  # inside the command's subsection.
  string(REPLACE ".TP\n\\fB\\-h\\fR,\\-\\-help\nPrint this help message and exit\n"
    "" body "${body}")
  string(REPLACE ".SS \"Positionals:\"\n" ".PP\nArguments:\n" body "${body}")
  string(REPLACE ".SH OPTIONS\n" ".PP\nOptions:\n" body "${body}")
  string(REPLACE "-" "\\-" shown "${command}")
  string(APPEND include ".SS \"recipient\\-ingest ${shown}\"\n${body}")
endforeach()
file(WRITE "${OUT}" "${include}")
