# SPDX-License-Identifier: MIT
# The installation on Linux and the Debian package: the program, the manual
# page, the bash completion, and in the documentation folder the copyright
# and the changelog in Debian's forms.

install(TARGETS tocrlf RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian wants manual pages and changelogs compressed (gzip -9n: no name
# or time stored, so the package is reproducible); without gzip they are
# installed plain.
find_program(TOCRLF_GZIP gzip)
mark_as_advanced(TOCRLF_GZIP)

# tocrlf_compressed(<output variable> <file> <target> [DEPENDS ...]): the
# file's compressed copy, made by the target, or the file itself.
function(tocrlf_compressed out file target)
  if(NOT TOCRLF_GZIP)
    set(${out} ${file} PARENT_SCOPE)
    return()
  endif()
  get_filename_component(name ${file} NAME)
  set(compressed ${PROJECT_BINARY_DIR}/gz/${name}.gz)
  # gzip replaces the copy by its compressed form.
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E copy ${file} ${PROJECT_BINARY_DIR}/gz/${name}
    COMMAND ${TOCRLF_GZIP} -9 -n -f ${PROJECT_BINARY_DIR}/gz/${name}
    DEPENDS ${file}
    COMMENT "Compressing ${name}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${compressed})
  set(${out} ${compressed} PARENT_SCOPE)
endfunction()

# The page is in French, as is the program's own help whatever the locale.
# It goes to man1 as well as fr/man1: in man1 alone a French page would
# still be found by everyone, but fr/man1 is where it belongs, and in
# fr/man1 alone "man tocrlf" would find nothing for a user whose locale is
# not French. Installing both keeps the page found under any locale.
tocrlf_compressed(tocrlf_man_page ${tocrlf_man_source} tocrlf_man_page)
install(FILES ${tocrlf_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${tocrlf_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/fr/man1)

# Where bash-completion loads a command's completion from, on first use.
install(FILES ${PROJECT_SOURCE_DIR}/completion/tocrlf.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tocrlf)

# The changelog in Debian's form, written from CHANGELOG.md by
# debian_changelog.cmake, each entry signed by the maintainer.
set(tocrlf_debian_changelog ${PROJECT_BINARY_DIR}/debian/changelog)
add_custom_command(
  OUTPUT ${tocrlf_debian_changelog}
  COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md
          -DMAINTAINER=${TOCRLF_PACKAGE_MAINTAINER} -DOUTPUT=${tocrlf_debian_changelog}
          -P ${CMAKE_CURRENT_LIST_DIR}/debian_changelog.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${CMAKE_CURRENT_LIST_DIR}/debian_changelog.cmake
  COMMENT "Writing the Debian changelog"
  VERBATIM)
tocrlf_compressed(tocrlf_changelog ${tocrlf_debian_changelog} tocrlf_changelog)
if(NOT TOCRLF_GZIP)
  add_custom_target(tocrlf_changelog ALL DEPENDS ${tocrlf_debian_changelog})
endif()

# The copyright file in Debian's machine-readable form: the project's
# licence for everything, and Unicode's for the tables made from its data.
function(tocrlf_license_paragraph out text)
  string(STRIP "${text}" text)
  string(REGEX REPLACE "\n\n" "\n.\n" text "${text}")
  string(REGEX REPLACE "\n" "\n " text "${text}")
  set(${out} " ${text}" PARENT_SCOPE)
endfunction()
# The licence's terms, without its title and copyright line.
file(READ ${tocrlf_license} tocrlf_mit_text)
string(REGEX REPLACE "^MIT License\n\nCopyright[^\n]*\n\n" "" tocrlf_mit_terms "${tocrlf_mit_text}")
tocrlf_license_paragraph(tocrlf_mit "${tocrlf_mit_terms}")
file(READ ${tocrlf_notices}/unicode.txt tocrlf_unicode_text)
tocrlf_license_paragraph(tocrlf_unicode "${tocrlf_unicode_text}")
set(tocrlf_copyright ${PROJECT_BINARY_DIR}/debian/copyright)
file(WRITE ${tocrlf_copyright}
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: tocrlf\n"
  "\n"
  "Files: *\n"
  "Copyright: the tocrlf authors\n"
  "License: MIT\n"
  "\n"
  "Files: text/unicode_tables.inc\n"
  "Copyright: 1991-2022 Unicode, Inc.\n"
  "License: Unicode-DFS-2016\n"
  "Comment: Tables generated from the Unicode Character Database 15.0.0.\n"
  "\n"
  "License: MIT\n"
  "${tocrlf_mit}\n"
  "\n"
  "License: Unicode-DFS-2016\n"
  "${tocrlf_unicode}\n")
install(FILES ${tocrlf_copyright} ${tocrlf_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_NAME tocrlf)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOCRLF_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Debian ships stripped binaries.
  set(CPACK_STRIP_FILES ON)
  # tocrlf_<version>_<arch>.deb
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  find_program(TOCRLF_DPKG_SHLIBDEPS dpkg-shlibdeps)
  mark_as_advanced(TOCRLF_DPKG_SHLIBDEPS)
  if(TOCRLF_DPKG_SHLIBDEPS)
    # Depends computed from the libraries the binary really links.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    # The C and C++ runtimes a g++ build links; no versions, since they
    # depend on the compiler the package was built with.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  endif()
else()
  set(CPACK_GENERATOR TGZ)
endif()
