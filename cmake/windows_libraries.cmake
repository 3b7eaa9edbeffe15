# The libraries of the Windows build, all from Debian: zlib from the MinGW-w64
# zlib package, minizip's unzip layer built from Debian's minizip source
# package, libsodium built from Debian's source package with its own build
# system (scripts/build-windows fetches and builds both and names them here),
# GoogleTest built from /usr/src/googletest.
enable_language(C)
enable_language(RC)

# The program is one file: zlib is linked in.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

set(QUORVIN_MINIZIP_SOURCE "" CACHE PATH "The unpacked minizip source package")
if(NOT EXISTS "${QUORVIN_MINIZIP_SOURCE}/unzip.c")
  message(FATAL_ERROR "QUORVIN_MINIZIP_SOURCE must name the unpacked minizip source package, "
                      "not \"${QUORVIN_MINIZIP_SOURCE}\"; scripts/build-windows fetches it")
endif()
# The program includes <minizip/unzip.h>, as on Linux.
set(_minizip_include ${CMAKE_BINARY_DIR}/minizip-include)
file(COPY ${QUORVIN_MINIZIP_SOURCE}/unzip.h ${QUORVIN_MINIZIP_SOURCE}/ioapi.h
     DESTINATION ${_minizip_include}/minizip)
add_library(quorvin_minizip STATIC
  ${QUORVIN_MINIZIP_SOURCE}/ioapi.c
  ${QUORVIN_MINIZIP_SOURCE}/unzip.c
)
target_include_directories(quorvin_minizip SYSTEM PUBLIC ${_minizip_include}
                           PRIVATE ${QUORVIN_MINIZIP_SOURCE})
# The program never decrypts; another project's warnings are not ours.
target_compile_definitions(quorvin_minizip PRIVATE NOUNCRYPT)
target_compile_options(quorvin_minizip PRIVATE -w)
target_link_libraries(quorvin_minizip PUBLIC ZLIB::ZLIB)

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
