# Turns hyphenation off in the manual page that help2man wrote (MANUAL), so
# that no command or option is split across lines where a reader would copy
# it: ".nh" right after the title line.
file(READ "${MANUAL}" page)
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.nh\n" page "${page}")
file(WRITE "${MANUAL}" "${page}")
