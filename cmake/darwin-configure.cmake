# Configures the tree as CMake would on a Mac, on a machine that is not one:
# the system name is Darwin (so APPLE is set and every macOS branch is taken),
# the host's clang stands for Apple's and is taken as working, and no SDK is
# looked for. Only configuring and generating make sense with it; nothing
# built with it would run anywhere. scripts/darwin-configure.sh uses it.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 23.0)  # macOS 14
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")

# Compiling for Darwin cannot work here: the compilers are not tried.
foreach(lang C CXX OBJCXX)
  set(CMAKE_${lang}_COMPILER_WORKS TRUE)
endforeach()

# Tools of Apple's that are named in the build files but never run here.
set(CMAKE_INSTALL_NAME_TOOL true)

# What the checks that need to build something find on a Mac.
set(CMAKE_HAVE_LIBC_PTHREAD 1 CACHE INTERNAL "pthreads are in libSystem")
