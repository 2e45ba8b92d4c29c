# What `cmake --install` puts where, and the Debian packages made from it
# (`cpack -G DEB` in the build folder), by install component:
#   tools (package quenvar-tap):
#     bin/                     quenvar-tap (the audio server's, or Core Audio's
#                              on macOS), quenvar-tap-sim (the simulated system),
#                              quenvar-meter (meter/)
#     share/man/man1/          their manual pages (cmake/manpages.cmake)
#     share/doc/quenvar-tap/   README.md, CHANGELOG.md, docs/*.md, examples/
#   dev (package libquenvar-parent-dev): the parent library, its headers, its
#     CMake and pkg-config files and the events' schema (parent/CMakeLists.txt)
# `cmake --install BUILD --component tools|dev` installs one of them.
# quenvar-tap-ca (the Core Audio backend over a fake of macOS) is a test
# vehicle and is not installed.

# The install folders (GNUInstallDirs, DOCDIR under the package's name) are
# set in the top-level CMakeLists.txt, before any folder installs anything.

foreach(executable quenvar-tap quenvar-tap-sim)
  if(TARGET ${executable})
    install(TARGETS ${executable} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT tools FILES_MATCHING PATTERN "*.md")
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT tools
        FILES_MATCHING PATTERN "*.json" PATTERN "*.cpp")

# ---- Debian package ---------------------------------------------------------
set(CPACK_PACKAGE_NAME quenvar-tap)
# One package per component.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quenvar-tap)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquenvar-parent-dev)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Quenvar capture process (quenvar-tap), its simulated twin and the terminal meter
 quenvar-tap writes the sound one source plays (a DAW, an application, all sound)
 to standard output as raw PCM and reports its state as JSON lines; quenvar-meter
 shows its levels, loudness, phase and tonal balance.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "Quenvar parent library: starts, reads, mutes and stops quenvar-tap
 Static library, C++20 headers, CMake package (find_package(QuenvarParent),
 quenvar::parent) and pkg-config file (quenvar-parent).")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "quenvar-tap")
set(CPACK_PACKAGE_VENDOR "Quenvar")
set(CPACK_PACKAGE_CONTACT "Quenvar developers <dev@quenvar.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The run-time dependencies (libpipewire-0.3-0, the C and C++ runtimes) are
# read from the executables by dpkg-shlibdeps.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
# A session's audio server to capture from; WirePlumber links the streams.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "pipewire, wireplumber")
set(CPACK_STRIP_FILES ON)
include(CPack)
