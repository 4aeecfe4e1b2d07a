# SPDX-License-Identifier: Apache-2.0
# cmake --install: libraries, public headers below include/quelvar (keeping the util/, socket/ and
# util/queue/ folders), the quelvar command and its man page, a CMake package
# (find_package(Quelvar) -> Quelvar::quelvar, Quelvar::quelvar_static) and a pkg-config file.
# Headers include each other relative to their own folder, so consumers write
# #include <quelvar/QuelvarAccess.h> with PREFIX/include on the path; PREFIX/include/quelvar is
# put on the path as well, so the older #include "QuelvarAccess.h" keeps working.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUELVAR_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/quelvar)
foreach(target quelvar quelvar_static)
  target_include_directories(${target} PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    $<INSTALL_INTERFACE:${QUELVAR_INSTALL_INCLUDEDIR}>)
endforeach()

# The static library is C++ inside: a C program that links it (with the C linker) needs the C++
# runtime as well, which the .pc file names too.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_link_libraries(quelvar_static INTERFACE $<INSTALL_INTERFACE:stdc++>)
endif()

install(TARGETS quelvar quelvar_static EXPORT QuelvarTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The public headers only (see QUELVAR_PUBLIC_HEADERS): *Internal.h and the engine folder are
# shared between the library's own sources.
foreach(header IN LISTS QUELVAR_PUBLIC_HEADERS)
  file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR}/src/c ${header})
  get_filename_component(folder "${relative}" DIRECTORY)
  install(FILES ${header} DESTINATION ${QUELVAR_INSTALL_INCLUDEDIR}/${folder})
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/generated/include/quelvar/quelvarVersion.h DESTINATION ${QUELVAR_INSTALL_INCLUDEDIR})
if(EXISTS ${CMAKE_SOURCE_DIR}/src/cpp)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/src/cpp/ DESTINATION ${QUELVAR_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.hpp")
endif()
set(QUELVAR_INSTALLED_PROGRAMS quelvar-cli)
if(QUELVAR_INSTALL_BROKER)
  list(APPEND QUELVAR_INSTALLED_PROGRAMS quelvar-broker)
endif()
foreach(program IN LISTS QUELVAR_INSTALLED_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Shell completion, where bash-completion and zsh look for it below the prefix; bash-completion
# finds a script by the program's name, so an installed quelvar-broker gets its own copy of the
# shared one.
if(TARGET quelvar-completion)
  set(bash_completions ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES ${QUELVAR_COMPLETION_DIR}/quelvar DESTINATION ${bash_completions})
  if(QUELVAR_INSTALL_BROKER)
    install(FILES ${QUELVAR_COMPLETION_DIR}/quelvar DESTINATION ${bash_completions} RENAME quelvar-broker)
  endif()
  install(FILES ${QUELVAR_COMPLETION_DIR}/_quelvar DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()

install(EXPORT QuelvarTargets NAMESPACE Quelvar:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quelvar)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/QuelvarConfig.cmake.in
  ${CMAKE_BINARY_DIR}/QuelvarConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quelvar)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QuelvarConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QuelvarConfig.cmake ${CMAKE_BINARY_DIR}/QuelvarConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quelvar)
# The .pc file finds the prefix from its own place, so a tree installed with --prefix (or moved)
# still points at itself.
file(RELATIVE_PATH QUELVAR_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QUELVAR_PC_PREFIX_FROM_PCDIR "${QUELVAR_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/quelvar.pc.in ${CMAKE_BINARY_DIR}/quelvar.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/quelvar.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Python package (bindings/python) looks for the library that the last install of this build
# tree put in place: the full path goes into the build tree, without DESTDIR (a staged install
# ends up at the prefix).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QUELVAR_RECORD_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(QUELVAR_RECORD_LIBDIR "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
endif()
install(CODE "file(WRITE \"${CMAKE_BINARY_DIR}/quelvar-installed-library.txt\"
  \"${QUELVAR_RECORD_LIBDIR}/$<TARGET_SONAME_FILE_NAME:quelvar>\\n\")")
