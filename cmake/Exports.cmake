# SPDX-License-Identifier: Apache-2.0
# What the shared library exports: exactly the names that the public headers declare with
# QUELVAR_API, each with the version QUELVAR_1; nothing else (no std:: template code, no
# internal helper). The version script is made from the headers at build time, so a function
# added to a header with QUELVAR_API is exported without anyone editing a list.
#
# The library's calls to its own exported functions bind inside the library
# (-Bsymbolic-functions): a program that defines a function of the same name, such as writen,
# does not take over the library's own calls.
set(QUELVAR_VERSION_SCRIPT ${CMAKE_BINARY_DIR}/generated/quelvar.map)
add_custom_command(OUTPUT ${QUELVAR_VERSION_SCRIPT}
  COMMAND ${CMAKE_COMMAND} "-DHEADERS=${QUELVAR_PUBLIC_HEADERS}" -DOUTPUT=${QUELVAR_VERSION_SCRIPT}
    -P ${CMAKE_SOURCE_DIR}/cmake/MakeVersionScript.cmake
  DEPENDS ${QUELVAR_PUBLIC_HEADERS} ${CMAKE_SOURCE_DIR}/cmake/MakeVersionScript.cmake
  COMMENT "Listing the exported names of the public headers"
  VERBATIM)
add_custom_target(quelvar_version_script DEPENDS ${QUELVAR_VERSION_SCRIPT})
add_dependencies(quelvar quelvar_version_script)
target_link_options(quelvar PRIVATE "LINKER:--version-script=${QUELVAR_VERSION_SCRIPT}"
  "LINKER:-Bsymbolic-functions")
set_property(TARGET quelvar APPEND PROPERTY LINK_DEPENDS ${QUELVAR_VERSION_SCRIPT})
