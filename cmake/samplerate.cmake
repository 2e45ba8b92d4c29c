# libsamplerate, the resampler behind a capture device whose rate changed.
# The capture ships inside the meter application and may need nothing the
# user installs: its static archive is preferred wherever one exists (and
# required on macOS, e.g. Homebrew's libsamplerate.a); Debian ships only the
# shared library (package libsamplerate0), which Linux packages depend on.
find_path(SAMPLERATE_INCLUDE_DIR samplerate.h)
find_library(SAMPLERATE_STATIC NAMES libsamplerate.a)
find_library(SAMPLERATE_SHARED NAMES samplerate)
if(SAMPLERATE_STATIC)
  set(SAMPLERATE_LIBRARY ${SAMPLERATE_STATIC})
elseif(APPLE)
  message(FATAL_ERROR "libsamplerate.a not found: the capture links libsamplerate statically on macOS "
                      "(brew install libsamplerate, or set SAMPLERATE_STATIC to the archive)")
else()
  set(SAMPLERATE_LIBRARY ${SAMPLERATE_SHARED})
endif()
if(NOT SAMPLERATE_INCLUDE_DIR OR NOT SAMPLERATE_LIBRARY)
  message(FATAL_ERROR "libsamplerate not found (Debian: libsamplerate0-dev, scripts/setup.sh installs it)")
endif()
add_library(samplerate UNKNOWN IMPORTED)
set_target_properties(samplerate PROPERTIES IMPORTED_LOCATION ${SAMPLERATE_LIBRARY}
                                            INTERFACE_INCLUDE_DIRECTORIES ${SAMPLERATE_INCLUDE_DIR})
message(STATUS "libsamplerate: ${SAMPLERATE_LIBRARY}")
