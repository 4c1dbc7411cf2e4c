# SPDX-License-Identifier: MIT
# Installation and packages: a Debian package on Linux, a zip on Windows.
# Included at the end of the top-level CMakeLists.txt, once the tocrlf
# target exists.

include(GNUInstallDirs)

if(WIN32)
  # The zip is unpacked wherever the user likes and used from there: the
  # program and its README sit side by side at the top, with no bin/ level.
  install(TARGETS tocrlf RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
else()
  install(TARGETS tocrlf RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # The page is in French, as is the program's own help whatever the locale.
  # It goes to man1 as well as fr/man1: in man1 alone a French page would
  # still be found by everyone, but fr/man1 is where it belongs, and in
  # fr/man1 alone "man tocrlf" would find nothing for a user whose locale is
  # not French. Installing both keeps the page found under any locale.
  #
  # Debian wants manual pages compressed (gzip -9n: no name or time stored,
  # so the package is reproducible); man reads both forms, so without gzip
  # the plain page is installed.
  set(tocrlf_man_source ${PROJECT_SOURCE_DIR}/doc/tocrlf.1)
  # The page names the version in its header; the project's version above
  # is the one that counts, so a page left behind stops the build.
  file(STRINGS ${tocrlf_man_source} tocrlf_man_header REGEX "^\\.TH ")
  if(NOT tocrlf_man_header MATCHES "\"tocrlf ${PROJECT_VERSION}\"")
    message(FATAL_ERROR "doc/tocrlf.1 does not name version ${PROJECT_VERSION}: ${tocrlf_man_header}")
  endif()
  find_program(TOCRLF_GZIP gzip)
  mark_as_advanced(TOCRLF_GZIP)
  if(TOCRLF_GZIP)
    set(tocrlf_man_page ${PROJECT_BINARY_DIR}/tocrlf.1.gz)
    # A copy compressed in place: gzip replaces tocrlf.1 with tocrlf.1.gz.
    add_custom_command(
      OUTPUT ${tocrlf_man_page}
      COMMAND ${CMAKE_COMMAND} -E copy ${tocrlf_man_source} ${PROJECT_BINARY_DIR}/tocrlf.1
      COMMAND ${TOCRLF_GZIP} -9 -n -f ${PROJECT_BINARY_DIR}/tocrlf.1
      DEPENDS ${tocrlf_man_source}
      COMMENT "Compressing the manual page"
      VERBATIM)
    add_custom_target(tocrlf_man_page ALL DEPENDS ${tocrlf_man_page})
  else()
    set(tocrlf_man_page ${tocrlf_man_source})
  endif()
  install(FILES ${tocrlf_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${tocrlf_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/fr/man1)

  # Where bash-completion loads a command's completion from, on first use.
  install(FILES ${PROJECT_SOURCE_DIR}/completion/tocrlf.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tocrlf)
endif()

set(TOCRLF_PACKAGE_MAINTAINER "tocrlf developers <tocrlf@localhost>"
    CACHE STRING "Maintainer named in the packages (Name <address>)")

set(CPACK_PACKAGE_NAME tocrlf)
set(CPACK_PACKAGE_VENDOR "tocrlf developers")
set(CPACK_PACKAGE_CONTACT "${TOCRLF_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "convert the line breaks of text files in a directory tree to CR LF")
# Broken into lines as the Debian control file wants them (under 80 columns).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "tocrlf walks a directory tree and rewrites the selected text files (by"
  "extension, .txt by default) so that every line break, whether CR LF, a"
  "lone LF or a lone CR, becomes CR LF. Contents are handled as bytes, so"
  "ASCII, the ISO 8859 and Windows code pages and UTF-8 are all served."
  "Files already in CR LF form are left untouched; --dry-run lists what"
  "would change and --backup keeps a .bak copy of each original. Messages"
  "are in French.")
# Values reach CPack as written here, quotes and backslashes included.
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # tocrlf.exe and README.md at the top of the archive, not inside a
  # tocrlf-<version>-win64 folder.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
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

include(CPack)
