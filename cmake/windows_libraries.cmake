# The libraries of the Windows build, all from Debian: zlib from the MinGW-w64
# zlib package, libsodium built from Debian's source package with its own
# build system (scripts/build-windows fetches and builds it and names it
# here), GoogleTest built from /usr/src/googletest.
enable_language(C)
enable_language(RC)

# The program is one file: zlib is linked in.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

set(QUORVIN_SODIUM_ROOT "" CACHE PATH "libsodium built for MinGW-w64 and installed here")
if(NOT EXISTS "${QUORVIN_SODIUM_ROOT}/lib/libsodium.a")
  message(FATAL_ERROR "QUORVIN_SODIUM_ROOT must name libsodium installed for MinGW-w64, "
                      "not \"${QUORVIN_SODIUM_ROOT}\"; scripts/build-windows builds it")
endif()
add_library(quorvin_sodium STATIC IMPORTED)
set_target_properties(quorvin_sodium PROPERTIES
  IMPORTED_LOCATION ${QUORVIN_SODIUM_ROOT}/lib/libsodium.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUORVIN_SODIUM_ROOT}/include
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

if(QUORVIN_TESTS)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  target_compile_options(gtest PRIVATE -w)
endif()
