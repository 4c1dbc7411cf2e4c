# SPDX-License-Identifier: MIT
# The Windows archive, tocrlf-<version>-windows-x86_64.zip: unpacked
# wherever the user likes and used from there, so its files sit side by
# side at the top, with no bin/ level: the program, LICENSE.txt (the
# licence, with the notices of what the program carries of others),
# README.txt and the manual as text, tocrlf.txt. The text files are in
# CR LF, as Windows users expect them.

install(TARGETS tocrlf RUNTIME DESTINATION .)

set(tocrlf_windows_text ${PROJECT_BINARY_DIR}/windows)

# README.txt, with the project's version filled in.
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt
               ${tocrlf_windows_text}/README.txt @ONLY NEWLINE_STYLE CRLF)

# LICENSE.txt: the licence, then the notices of the Unicode data the
# program's tables come from and of the thread library linked into it.
file(READ ${tocrlf_license} tocrlf_license_text)
file(READ ${tocrlf_notices}/unicode.txt tocrlf_unicode_notice)
file(READ ${tocrlf_notices}/winpthreads.txt tocrlf_winpthreads_notice)
string(CONCAT tocrlf_license_text
  "${tocrlf_license_text}"
  "\n\nThird-party notices\n===================\n\n"
  "The case and white-space tables of tocrlf.exe are generated from the\n"
  "Unicode Character Database 15.0.0:\n\n"
  "${tocrlf_unicode_notice}"
  "\ntocrlf.exe is linked with the mingw-w64 project's winpthreads library:\n\n"
  "${tocrlf_winpthreads_notice}")
file(CONFIGURE OUTPUT ${tocrlf_windows_text}/LICENSE.txt CONTENT "${tocrlf_license_text}"
     @ONLY NEWLINE_STYLE CRLF)

# tocrlf.txt: the manual page as groff sets it for a terminal, in plain
# UTF-8 text without overstriking, 78 columns wide.
find_program(TOCRLF_GROFF groff)
mark_as_advanced(TOCRLF_GROFF)
if(NOT TOCRLF_GROFF)
  message(FATAL_ERROR "The Windows archive carries the manual as text, set by groff: install Debian's package groff-base")
endif()
set(tocrlf_manual_text ${tocrlf_windows_text}/tocrlf.txt)
add_custom_command(
  OUTPUT ${tocrlf_manual_text}
  COMMAND ${CMAKE_COMMAND} -DGROFF=${TOCRLF_GROFF} -DPAGE=${tocrlf_man_source}
          -DOUTPUT=${tocrlf_manual_text} -P ${CMAKE_CURRENT_LIST_DIR}/manual_text.cmake
  DEPENDS ${tocrlf_man_source} ${CMAKE_CURRENT_LIST_DIR}/manual_text.cmake
  COMMENT "Setting the manual as text"
  VERBATIM)
add_custom_target(tocrlf_manual_text ALL DEPENDS ${tocrlf_manual_text})

install(FILES ${tocrlf_windows_text}/LICENSE.txt ${tocrlf_windows_text}/README.txt
              ${tocrlf_manual_text}
        DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME tocrlf-${PROJECT_VERSION}-windows-x86_64)
# The files at the top of the archive, not inside a folder.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
