# Each folder of the program is one library, whose headers are included as
# "FOLDER/Name.h". A library finds only its own headers and those of the
# libraries it uses: each folder has an include root of its own that holds a
# link to the folder alone, so that an include of a folder the library does
# not name fails to build. That keeps every arrow of the house pointing down.

# Gives `target` (and whoever links it) the include root of `folder`.
function(quorvin_include_root target folder)
  set(_root ${CMAKE_BINARY_DIR}/include/${folder})
  if(NOT EXISTS ${_root}/${folder})
    get_filename_component(_parent ${_root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${_parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${_root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${_root})
endfunction()

# quorvin_folder_library(TARGET FOLDER SOURCES ... [USES ...] [PRIVATE_USES ...]):
# the static library of FOLDER's SOURCES, which may include the headers of
# the libraries in USES (which its users may include too) and PRIVATE_USES.
function(quorvin_folder_library target folder)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "" "SOURCES;USES;PRIVATE_USES")
  add_library(${target} STATIC ${ARG_SOURCES})
  quorvin_include_root(${target} ${folder})
  target_link_libraries(${target} PUBLIC ${ARG_USES} PRIVATE ${ARG_PRIVATE_USES})
endfunction()
