# SPDX-License-Identifier: MIT OR GPL-2.0
# cmake -DSCDOC=... -DIN=page.scd -DOUT=page -P scdoc.cmake
# A man page from its scdoc source, with the roff comment line that tells
# the formatters to run tbl first: scdoc writes tables as tbl input, and a
# pipeline that is not told so prints them as bare lines (groff without
# -t, lintian's check of the page).
execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_VARIABLE page RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${IN}")
endif()
file(WRITE ${OUT} "'\\\" t\n${page}")
