# Makes a test key, once, and a settings source that builds its public key
# in: the launcher of the signed-update tests (KIND release, the key as
# QUORVIN_MANIFEST_PUBKEY) or of the certified-update tests (KIND root, the
# key as the one root).
#   cmake -DPACK=quorvin-pack -DKIND=release -DSECRET=key -DSETTINGS=manifest/Settings.cpp
#         -DOUTPUT=signed_settings.cpp -P signed_settings.cmake
set(_keygen keygen)
if(KIND STREQUAL "root")
  set(_keygen keygen --root)
endif()
if(NOT EXISTS "${SECRET}")
  execute_process(COMMAND "${PACK}" ${_keygen} --secret "${SECRET}" OUTPUT_QUIET
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "quorvin-pack keygen failed")
  endif()
endif()
execute_process(COMMAND "${PACK}" public-key --secret "${SECRET}" OUTPUT_VARIABLE public
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "quorvin-pack public-key failed")
endif()
if(KIND STREQUAL "root")
  set(_settings "#define QUORVIN_MANIFEST_PUBKEY \"\"\n#define QUORVIN_ROOT_PUBKEY \"${public}\"\n")
else()
  set(_settings "#define QUORVIN_MANIFEST_PUBKEY \"${public}\"\n#define QUORVIN_ROOT_PUBKEY \"\"\n")
endif()
file(WRITE "${OUTPUT}.new" "${_settings}#define QUORVIN_ROOT_THRESHOLD 1\n#include \"${SETTINGS}\"\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
