# SPDX-License-Identifier: MIT
# The manual page set as plain text for the Windows archive, in UTF-8
# without overstriking, 78 columns wide, with CR LF line ends:
#   cmake -DGROFF=<groff> -DPAGE=<tocrlf.1> -DOUTPUT=<tocrlf.txt> -P manual_text.cmake
execute_process(
  COMMAND "${GROFF}" -Kutf8 -man -Tutf8 -rLL=78n -P-cbou "${PAGE}"
  OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
  message(FATAL_ERROR "groff could not set ${PAGE} (${status}): ${errors}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
