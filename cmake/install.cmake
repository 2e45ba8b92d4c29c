# What `cmake --install` puts where, and the Debian package made from it
# (`cpack -G DEB` in the build folder).
#   bin/                       quenvar-tap (the audio server's, or Core Audio's
#                              on macOS), quenvar-tap-sim (the simulated system)
#   share/doc/quenvar-tap/     README.md, CHANGELOG.md, docs/*.md, examples/
# quenvar-tap-ca (the Core Audio backend over a fake of macOS) is a test
# vehicle and is not installed.

# The install folders (GNUInstallDirs, DOCDIR under the package's name) are
# set in the top-level CMakeLists.txt, before any folder installs anything.

foreach(executable quenvar-tap quenvar-tap-sim)
  if(TARGET ${executable})
    install(TARGETS ${executable} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples FILES_MATCHING PATTERN "*.json")

# ---- Debian package ---------------------------------------------------------
set(CPACK_PACKAGE_NAME quenvar-tap)
set(CPACK_PACKAGE_VENDOR "Quenvar")
set(CPACK_PACKAGE_CONTACT "Quenvar developers <dev@quenvar.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The run-time dependencies (libpipewire-0.3-0, the C and C++ runtimes) are
# read from the executables by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A session's audio server to capture from; WirePlumber links the streams.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire, wireplumber")
set(CPACK_STRIP_FILES ON)
include(CPack)
