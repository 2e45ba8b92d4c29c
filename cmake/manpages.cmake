# Manual pages (section 1) of the installed executables, made from their
# --help by help2man, with the sections of cmake/man/NAME.h2m added; installed
# in share/man/man1 (component tools). Without help2man (scripts/setup.sh
# installs it) there are none, and configuring says so.
find_program(QUENVAR_HELP2MAN help2man)
if(NOT QUENVAR_HELP2MAN)
  message(STATUS "help2man not found: no manual pages")
  return()
endif()
set(pages)
foreach(program quenvar-tap quenvar-tap-sim quenvar-meter)
  if(NOT TARGET ${program})
    continue()
  endif()
  if(program STREQUAL "quenvar-meter")
    set(summary "live meter of what a source plays")
    set(include ${CMAKE_SOURCE_DIR}/cmake/man/quenvar-meter.h2m)
  else()
    set(summary "capture the sound one source plays as raw PCM")
    set(include ${CMAKE_SOURCE_DIR}/cmake/man/quenvar-tap.h2m)
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${QUENVAR_HELP2MAN} --no-info --section=1 --name=${summary} --include=${include}
            --version-string=${PROJECT_VERSION} --output=${page} $<TARGET_FILE:${program}>
    DEPENDS ${program} ${include}
    COMMENT "Manual page of ${program}"
    VERBATIM)
  list(APPEND pages ${page})
endforeach()
add_custom_target(manpages ALL DEPENDS ${pages})
install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
