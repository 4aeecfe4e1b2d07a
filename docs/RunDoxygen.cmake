# SPDX-License-Identifier: Apache-2.0
# cmake -DDOXYGEN=doxygen -DDOXYFILE=Doxyfile -DLOG=warnings.log -P RunDoxygen.cmake
# Makes the API reference and fails, listing them, when doxygen warned: an undocumented public name,
# an undocumented parameter or result, or a documentation error.
file(REMOVE "${LOG}")
execute_process(COMMAND "${DOXYGEN}" "${DOXYFILE}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "doxygen failed (${result})")
endif()
if(EXISTS "${LOG}")
  file(READ "${LOG}" warnings)
  string(STRIP "${warnings}" warnings)
  if(NOT warnings STREQUAL "")
    string(REGEX MATCHALL "warning:" lines "${warnings}")
    list(LENGTH lines count)
    message("${warnings}")
    message(FATAL_ERROR "The API reference has ${count} warnings (undocumented public names or parameters), listed above.")
  endif()
endif()
# The main page is the first thing a reader opens: it must name the headers and how to start.
get_filename_component(out "${LOG}" DIRECTORY)
file(READ "${out}/html/index.html" index)
foreach(needed "QuelvarAccess.h" "QuelvarAccessUnparsed.h" "How to start" "getQuelvarAccess")
  string(FIND "${index}" "${needed}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "The API reference's main page (${out}/html/index.html) does not mention '${needed}'.")
  endif()
endforeach()
message(STATUS "API reference: no undocumented public name")
