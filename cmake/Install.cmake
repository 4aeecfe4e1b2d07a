# cmake --install: libraries, public headers below include/quelvar (keeping the util/, socket/ and
# util/queue/ folders so that include lines stay the same), the programs, a CMake package
# (find_package(Quelvar) -> Quelvar::quelvar) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUELVAR_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/quelvar)
target_include_directories(quelvar PUBLIC $<INSTALL_INTERFACE:${QUELVAR_INSTALL_INCLUDEDIR}>)
target_include_directories(quelvar_static PUBLIC $<INSTALL_INTERFACE:${QUELVAR_INSTALL_INCLUDEDIR}>)

install(TARGETS quelvar quelvar_static EXPORT QuelvarTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Headers named *Internal.h, and the engine folder, are shared between the library's own sources only.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/src/c/ DESTINATION ${QUELVAR_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*Internal.h" EXCLUDE PATTERN "engine" EXCLUDE)
if(EXISTS ${CMAKE_SOURCE_DIR}/src/cpp)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/src/cpp/ DESTINATION ${QUELVAR_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.hpp")
endif()
foreach(program quelvar-broker quelvar-cli)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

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
