# Renders the manual page with mandoc's linter and with groff's warnings all
# on, and fails on any message: a page that a reader's man shows with a
# warning, or garbled, is a fault of the page.
#   cmake -DPAGE=<page> -DMANDOC=<mandoc> -DGROFF=<groff> -P man_page_lint.cmake
foreach(tool MANDOC GROFF)
  if(NOT ${tool} OR NOT EXISTS "${${tool}}")
    message(FATAL_ERROR "${tool} not found: scripts/install-deps installs it")
  endif()
endforeach()
execute_process(COMMAND "${MANDOC}" -T lint -W warning "${PAGE}"
                RESULT_VARIABLE mandoc_result OUTPUT_VARIABLE mandoc_out ERROR_VARIABLE mandoc_out)
execute_process(COMMAND "${GROFF}" -ww -man -z "${PAGE}"
                RESULT_VARIABLE groff_result OUTPUT_VARIABLE groff_out ERROR_VARIABLE groff_out)
if(NOT mandoc_result EQUAL 0 OR NOT mandoc_out STREQUAL "")
  message(FATAL_ERROR "mandoc -T lint:\n${mandoc_out}")
endif()
if(NOT groff_result EQUAL 0 OR NOT groff_out STREQUAL "")
  message(FATAL_ERROR "groff -ww:\n${groff_out}")
endif()
message(STATUS "${PAGE}: no warnings")
