# SPDX-License-Identifier: Apache-2.0
# cmake -DHEADERS="a.h;b.h" -DOUTPUT=quelvar.map -P MakeVersionScript.cmake
# Writes the linker version script of the shared library: every name declared with QUELVAR_API
# in the given headers is global in version QUELVAR_1, all else is local. A declaration is
# "QUELVAR_API <type> name(" for a function and "QUELVAR_API extern <type> name[...];" or
# "...name;" for data; comments and preprocessor lines are not read.
set(names "")
foreach(header IN LISTS HEADERS)
  file(READ "${header}" text)
  # Comments out (block comments, then line comments), then preprocessor lines.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\\1" text "${text}")
  # Up to the name's end, without the '(', '[' or ';' behind it: those would upset the list.
  string(REGEX MATCHALL "QUELVAR_API[^;({[]*" declarations "${text}")
  foreach(declaration IN LISTS declarations)
    if(NOT declaration MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t\r\n]*$")
      message(FATAL_ERROR "${header}: no name in the declaration '${declaration}'")
    endif()
    list(APPEND names "${CMAKE_MATCH_1}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "no QUELVAR_API declaration in ${HEADERS}")
endif()
set(script "/* Generated from the public headers by cmake/MakeVersionScript.cmake: ${count} names. */\nQUELVAR_1 {\n  global:\n")
foreach(name IN LISTS names)
  string(APPEND script "    ${name};\n")
endforeach()
string(APPEND script "  local:\n    *;\n};\n")
# Rewritten only when it changes, so that an edit of a comment does not relink the library.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL script)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${script}")
