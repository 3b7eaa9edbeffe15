# Embeds the program's resources: each entry is a type, a numeric id and a
# file under res/. The generated table is what platform::FindResource searches.
set(QUORVIN_RESOURCES
)

set(_generated ${CMAKE_CURRENT_BINARY_DIR}/resources_table.cpp)
set(_inputs)
foreach(_entry IN LISTS QUORVIN_RESOURCES)
  string(REPLACE ":" ";" _parts "${_entry}")
  list(GET _parts 2 _file)
  list(APPEND _inputs ${CMAKE_CURRENT_SOURCE_DIR}/res/${_file})
endforeach()

add_custom_command(
  OUTPUT ${_generated}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${_generated} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/res
          "-DENTRIES=${QUORVIN_RESOURCES}" -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_resources.cmake
  DEPENDS ${_inputs} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_resources.cmake
  COMMENT "Embedding resources"
  VERBATIM)

add_library(quorvin_resources STATIC platform/resources.cpp ${_generated})
