# Embeds the program's resources: each entry is a type, a numeric id and a
# file under res/. The generated table is what platform::FindResource searches.
# The pictures come from tools/make_skin.py (see README).
set(QUORVIN_RESOURCES
  "ICON:128:quorvin.ico"
  "BITMAP:148:start_active.bmp"
  "BITMAP:149:start.bmp"
  "BITMAP:150:close_active.bmp"
  "BITMAP:151:close.bmp"
  "BITMAP:155:background.bmp"
  "RCPNG:10001:progress_fill.png"
  "RCPNG:10002:progress_track.png"
)

# Generates `output`, a C++ source holding the resources listed after it.
function(quorvin_resource_table output)
  set(_inputs)
  foreach(_entry IN LISTS ARGN)
    string(REPLACE ":" ";" _parts "${_entry}")
    list(GET _parts 2 _file)
    list(APPEND _inputs ${PROJECT_SOURCE_DIR}/res/${_file})
  endforeach()
  # A list would become several arguments of the command; "|" keeps it one.
  string(REPLACE ";" "|" _entries "${ARGN}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/res
            "-DENTRIES=${_entries}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_resources.cmake
    DEPENDS ${_inputs} ${PROJECT_SOURCE_DIR}/cmake/embed_resources.cmake
    COMMENT "Embedding resources"
    VERBATIM)
endfunction()

set(_generated ${CMAKE_CURRENT_BINARY_DIR}/resources_table.cpp)
quorvin_resource_table(${_generated} ${QUORVIN_RESOURCES})
add_library(quorvin_resources STATIC ${PROJECT_SOURCE_DIR}/platform/resources.cpp ${_generated})
target_link_libraries(quorvin_resources PUBLIC quorvin_platform)
