# SPDX-License-Identifier: Apache-2.0
# cmake -DLOG=warnings.log -P CheckWarnings.cmake: fails, listing them, when doxygen warned.
if(EXISTS "${LOG}")
  file(READ "${LOG}" warnings)
  string(STRIP "${warnings}" warnings)
  if(NOT warnings STREQUAL "")
    string(REGEX MATCHALL "\n" lines "\n${warnings}")
    list(LENGTH lines count)
    message("${warnings}")
    message(FATAL_ERROR "The API reference has ${count} warnings (undocumented public names or parameters), listed above.")
  endif()
endif()
