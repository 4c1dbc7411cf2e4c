# SPDX-License-Identifier: MIT
# Run by cpack once the files to package are staged. The source archive
# keeps only what git tracks and gains the SOURCE_DATE_EPOCH file; every
# package's files take the time SOURCE_DATE_EPOCH names, so that two builds
# of one commit give the same archive.
set(tocrlf_stage "${CPACK_TEMPORARY_DIRECTORY}")
set(tocrlf_epoch "$ENV{SOURCE_DATE_EPOCH}")

if(CPACK_PACKAGE_FILE_NAME STREQUAL CPACK_SOURCE_PACKAGE_FILE_NAME)
  # The source files sit under a folder named after the archive.
  set(tocrlf_tree "${tocrlf_stage}/${CPACK_SOURCE_PACKAGE_FILE_NAME}")
  if(NOT IS_DIRECTORY "${tocrlf_tree}")
    set(tocrlf_tree "${tocrlf_stage}")
  endif()
  if(CPACK_TOCRLF_GIT AND EXISTS "${CPACK_TOCRLF_SOURCE_DIR}/.git")
    execute_process(
      COMMAND "${CPACK_TOCRLF_GIT}" -C "${CPACK_TOCRLF_SOURCE_DIR}" -c core.quotepath=off ls-files
      OUTPUT_VARIABLE tracked OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "git ls-files failed in ${CPACK_TOCRLF_SOURCE_DIR}")
    endif()
    string(REPLACE "\n" ";" tracked "${tracked}")
    file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE "${tocrlf_tree}" "${tocrlf_tree}/*")
    foreach(name IN LISTS staged)
      list(FIND tracked "${name}" at)
      if(at EQUAL -1)
        file(REMOVE "${tocrlf_tree}/${name}")
      endif()
    endforeach()
  endif()
  if(tocrlf_epoch MATCHES "^[0-9]+$")
    file(WRITE "${tocrlf_tree}/SOURCE_DATE_EPOCH" "${tocrlf_epoch}\n")
  endif()
endif()

if(tocrlf_epoch MATCHES "^[0-9]+$" AND CPACK_TOCRLF_TOUCH)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${tocrlf_stage}/*")
  execute_process(COMMAND "${CPACK_TOCRLF_TOUCH}" -h -d "@${tocrlf_epoch}" ${entries}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "touch failed in ${tocrlf_stage}")
  endif()
endif()
