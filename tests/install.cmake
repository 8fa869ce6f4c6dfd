# The installed tree and the Debian package, checked as a distribution would:
# cmake --install into a temporary DESTDIR, cpack -G DEB, the freedesktop and
# AppStream validators, dpkg-deb, and each installed program's command line.
if(NOT UNIX OR APPLE)
  return()
endif()

# Programs listed for packaging whose targets exist, known once the whole tree
# is read: "polvek,polvek-sim,".
set(programs)
foreach(program IN LISTS POLVEK_PROGRAMS)
  string(APPEND programs "$<$<TARGET_EXISTS:${program}>:${program},>")
endforeach()

polvek_add_test(test_install SOURCES test_install.cpp)
target_compile_definitions(test_install PRIVATE
  POLVEK_PROGRAMS="${programs}"
  POLVEK_BUILD_DIR="${PROJECT_BINARY_DIR}"
  POLVEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  POLVEK_CMAKE="${CMAKE_COMMAND}"
  POLVEK_CPACK="${CMAKE_CPACK_COMMAND}"
  POLVEK_PREFIX="${CMAKE_INSTALL_PREFIX}"
  POLVEK_BINDIR="${CMAKE_INSTALL_BINDIR}"
  POLVEK_DATADIR="${CMAKE_INSTALL_DATADIR}"
  POLVEK_MANDIR="${CMAKE_INSTALL_MANDIR}"
  POLVEK_UNITDIR="${POLVEK_SYSTEMD_UNITDIR}"
  POLVEK_APP_ID="${POLVEK_APP_ID}")
# The test installs what the build made, so the build must include the pages.
add_dependencies(test_install man_pages)
