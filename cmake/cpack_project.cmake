# SPDX-License-Identifier: MIT
# Read by cpack before each package it makes. The packages carry one time
# for every file and header: SOURCE_DATE_EPOCH where the packager sets it,
# else the last commit's time, else the one a source archive carries in its
# SOURCE_DATE_EPOCH file. The DEB generator reads it from the environment;
# cpack_stage.cmake brings the staged files to it for the others.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(tocrlf_epoch "")
  if(CPACK_TOCRLF_GIT AND EXISTS "${CPACK_TOCRLF_SOURCE_DIR}/.git")
    execute_process(
      COMMAND "${CPACK_TOCRLF_GIT}" -C "${CPACK_TOCRLF_SOURCE_DIR}" log -1 --format=%ct
      OUTPUT_VARIABLE tocrlf_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT tocrlf_epoch MATCHES "^[0-9]+$" AND EXISTS "${CPACK_TOCRLF_SOURCE_DIR}/SOURCE_DATE_EPOCH")
    file(STRINGS "${CPACK_TOCRLF_SOURCE_DIR}/SOURCE_DATE_EPOCH" tocrlf_epoch LIMIT_COUNT 1)
  endif()
  if(tocrlf_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${tocrlf_epoch}")
  else()
    message(WARNING "No commit time and no SOURCE_DATE_EPOCH: the package carries the times of its files")
  endif()
endif()

# A zip stores its files' times as local time: the archive's are UTC's,
# whatever the build machine's zone.
set(ENV{TZ} "UTC0")
