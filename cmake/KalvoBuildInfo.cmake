# Writes the header that names the program's version and build, at every build (cmake -P).
#   -DOUTPUT=<header> -DVERSION=<project version> -DSOURCE_DIR=<checkout> [-DBUILD_NUMBER=<n>]
# The build is the given build number, else the checkout's short commit hash, else "local":
# never empty. The header is rewritten only when it changes, so nothing recompiles needlessly.
set(build "${BUILD_NUMBER}")
if(build STREQUAL "")
  find_program(GIT_PROGRAM git)
  if(GIT_PROGRAM)
    execute_process(COMMAND ${GIT_PROGRAM} -C "${SOURCE_DIR}" rev-parse --short HEAD
      OUTPUT_VARIABLE build OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      set(build "")
    endif()
  endif()
endif()
# Only characters that are safe inside a C++ string literal.
string(REGEX REPLACE "[^A-Za-z0-9._+-]" "" build "${build}")
if(build STREQUAL "")
  set(build "local")
endif()
set(text "#pragma once

// Written by the build (cmake/KalvoBuildInfo.cmake): the program's version and build.
namespace kalvo::buildinfo {
inline constexpr char version[] = \"${VERSION}\";
inline constexpr char build[] = \"${build}\";
} // namespace kalvo::buildinfo
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
