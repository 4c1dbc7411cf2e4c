# SPDX-License-Identifier: MIT
# Installation and packages: a Debian package on Linux, a zip on Windows,
# and the source archive. Included at the end of the top-level
# CMakeLists.txt, once the tocrlf target exists.

include(GNUInstallDirs)

# Packagers name themselves at configure time; the default names no one and
# an address that plainly belongs to no one.
set(TOCRLF_PACKAGE_MAINTAINER "tocrlf authors <maintainer@tocrlf.invalid>"
    CACHE STRING "Maintainer named in the packages (Name <address>)")

set(tocrlf_license ${PROJECT_SOURCE_DIR}/LICENSE)
set(tocrlf_notices ${PROJECT_SOURCE_DIR}/packaging/notices)
set(tocrlf_man_source ${PROJECT_SOURCE_DIR}/doc/tocrlf.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${tocrlf_license} ${tocrlf_notices}/unicode.txt ${tocrlf_notices}/winpthreads.txt)

# The page names the version in its header; the project's version is the
# one that counts, so a page left behind stops the build.
file(STRINGS ${tocrlf_man_source} tocrlf_man_header REGEX "^\\.TH ")
if(NOT tocrlf_man_header MATCHES "\"tocrlf ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "doc/tocrlf.1 does not name version ${PROJECT_VERSION}: ${tocrlf_man_header}")
endif()

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/packaging_windows.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/packaging_debian.cmake)
endif()

set(CPACK_PACKAGE_NAME tocrlf)
set(CPACK_PACKAGE_VENDOR "the tocrlf authors")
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
set(CPACK_RESOURCE_FILE_LICENSE ${tocrlf_license})
# Values reach CPack as written here, quotes and backslashes included.
set(CPACK_VERBATIM_VARIABLES ON)

# cpack, before it packages, takes the time the packages carry from the
# last commit and brings every file to it (cpack_project.cmake,
# cpack_stage.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack_stage.cmake)
set(CPACK_TOCRLF_SOURCE_DIR ${PROJECT_SOURCE_DIR})
find_program(TOCRLF_GIT git)
find_program(TOCRLF_TOUCH touch)
mark_as_advanced(TOCRLF_GIT TOCRLF_TOUCH)
set(CPACK_TOCRLF_GIT "${TOCRLF_GIT}")
set(CPACK_TOCRLF_TOUCH "${TOCRLF_TOUCH}")

# The source archive (target package_source): the files git tracks, with
# the last commit's time in SOURCE_DATE_EPOCH, which a build from the
# archive, with no git, takes instead.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME tocrlf-${PROJECT_VERSION})
# What is certainly not tracked is not even copied: git's own folder and
# the build folders at the top. The rest of what git does not track goes
# at staging.
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" tocrlf_source_pattern "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES "^${tocrlf_source_pattern}/\\.git/" "^${tocrlf_source_pattern}/build")

include(CPack)
