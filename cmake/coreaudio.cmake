# The Core Audio backend (backends/coreaudio/), Objective-C++ with manual
# retain and release.
#   macOS:     quenvar-tap on CoreAudio, Foundation and AppKit, with the
#              property list embedded and signed (ad hoc unless
#              QUENVAR_SIGN_IDENTITY names an identity).
#   elsewhere: quenvar-tap-ca, the same backend compiled by clang against
#              our own declarations of the Apple interfaces and GNUstep's
#              Foundation, linked to a fake of macOS that answers from the
#              simulated audio system. C++ stays on the C++ compiler; only
#              the .mm files go through clang, and g++ links.

if(NOT APPLE AND NOT CMAKE_OBJCXX_COMPILER)
  find_program(QUENVAR_CLANGXX NAMES clang++ clang++-14)
  if(NOT QUENVAR_CLANGXX)
    message(FATAL_ERROR "The Core Audio backend needs clang++ (scripts/setup.sh installs it), "
                        "or configure with -DQUENVAR_COREAUDIO=OFF")
  endif()
  set(CMAKE_OBJCXX_COMPILER ${QUENVAR_CLANGXX})
endif()
enable_language(OBJCXX)
set(CMAKE_OBJCXX_STANDARD 20)
set(CMAKE_OBJCXX_STANDARD_REQUIRED ON)
set(CMAKE_OBJCXX_EXTENSIONS OFF)

set(CA_DIR ${CMAKE_SOURCE_DIR}/backends/coreaudio)

# The backend and the compile-time checks of the Apple declarations (built in
# every configuration, against the SDK on macOS).
quenvar_layer(quenvar_coreaudio backends/coreaudio
  SOURCES ${CA_DIR}/ca_platform.mm ${CA_DIR}/checks.mm DEPENDS quenvar_audio)

if(APPLE)
  # asio's headers (Homebrew's asio) are not on the compiler's own path there.
  find_path(ASIO_INCLUDE asio.hpp REQUIRED)
  target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE})
  target_compile_options(quenvar_coreaudio PUBLIC $<$<COMPILE_LANGUAGE:OBJCXX>:-fno-objc-arc>)
  target_link_libraries(quenvar_coreaudio PUBLIC
    "-framework CoreAudio" "-framework Foundation" "-framework AppKit")

  add_executable(quenvar-tap app/main.cpp ${CA_DIR}/ca_entry.mm)
  target_link_libraries(quenvar-tap PRIVATE quenvar_app quenvar_coreaudio)
  # The property list macOS reads the bundle name and the audio-capture usage
  # text from, in the executable's __TEXT,__info_plist section.
  set(QUENVAR_INFO_PLIST ${CMAKE_SOURCE_DIR}/macos/Info.plist)
  target_link_options(quenvar-tap PRIVATE "LINKER:-sectcreate,__TEXT,__info_plist,${QUENVAR_INFO_PLIST}")
  set_property(TARGET quenvar-tap APPEND PROPERTY LINK_DEPENDS ${QUENVAR_INFO_PLIST})
  # Hardened runtime with the audio-input entitlement; "-" signs ad hoc.
  set(QUENVAR_SIGN_IDENTITY "-" CACHE STRING "codesign identity for quenvar-tap (\"-\": ad hoc)")
  set(QUENVAR_ENTITLEMENTS ${CMAKE_SOURCE_DIR}/macos/quenvar-tap.entitlements)
  add_custom_command(TARGET quenvar-tap POST_BUILD
    COMMAND codesign --force --options runtime --entitlements ${QUENVAR_ENTITLEMENTS}
            --sign ${QUENVAR_SIGN_IDENTITY} $<TARGET_FILE:quenvar-tap>
    COMMENT "Signing quenvar-tap (${QUENVAR_SIGN_IDENTITY})"
    VERBATIM)
else()
  # GNUstep's Foundation on GCC's Objective-C runtime, and the blocks runtime.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                  OUTPUT_VARIABLE GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_path(GNUSTEP_INCLUDE Foundation/Foundation.h PATHS /usr/include/GNUstep /usr/GNUstep/System/Library/Headers)
  find_library(GNUSTEP_BASE gnustep-base)
  find_library(BLOCKS_RUNTIME BlocksRuntime)
  if(NOT GNUSTEP_INCLUDE OR NOT GNUSTEP_BASE OR NOT BLOCKS_RUNTIME)
    message(FATAL_ERROR "The Core Audio backend needs libgnustep-base-dev and libblocksruntime-dev "
                        "(scripts/setup.sh installs them), or configure with -DQUENVAR_COREAUDIO=OFF")
  endif()
  target_compile_options(quenvar_coreaudio PUBLIC
    $<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-runtime=gcc -fblocks -fconstant-string-class=NSConstantString
                                 -fobjc-exceptions>)
  target_compile_definitions(quenvar_coreaudio PUBLIC
    $<$<COMPILE_LANGUAGE:OBJCXX>:GNUSTEP GNUSTEP_BASE_LIBRARY=1 GNU_RUNTIME=1>)
  # Our declarations stand where the SDK's headers would; GCC's Objective-C
  # headers (objc/) come after every other include directory.
  target_include_directories(quenvar_coreaudio SYSTEM PUBLIC
    $<$<COMPILE_LANGUAGE:OBJCXX>:${CA_DIR}/declarations> $<$<COMPILE_LANGUAGE:OBJCXX>:${GNUSTEP_INCLUDE}>)
  target_compile_options(quenvar_coreaudio PUBLIC $<$<COMPILE_LANGUAGE:OBJCXX>:-idirafter ${GCC_INCLUDE}>)
  # The blocks runtime comes first: GNUstep's library carries a blocks runtime
  # of its own whose block copies crash here (a block holding a C++ object).
  target_link_libraries(quenvar_coreaudio PUBLIC ${BLOCKS_RUNTIME} ${GNUSTEP_BASE} objc)

  # The fake of macOS over the simulated system.
  file(GLOB CA_FAKE_SOURCES CONFIGURE_DEPENDS ${CA_DIR}/fake/*.mm)
  add_library(quenvar_coreaudio_fake STATIC ${CA_FAKE_SOURCES})
  target_link_libraries(quenvar_coreaudio_fake PUBLIC quenvar_coreaudio quenvar_sim)

  # The entry is C++ (compiled by g++): it catches the simulated system's
  # exceptions, which clang's Objective-C++ for the GCC runtime does not.
  add_executable(quenvar-tap-ca app/main.cpp ${CA_DIR}/fake/ca_fake_entry.cpp)
  target_link_libraries(quenvar-tap-ca PRIVATE quenvar_app quenvar_coreaudio_fake)
  # g++ links, so that one sanitizer runtime (GCC's) serves the clang- and
  # g++-compiled objects alike.
  set_target_properties(quenvar-tap-ca PROPERTIES LINKER_LANGUAGE CXX)
endif()
