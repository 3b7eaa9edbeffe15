# Makes the tests' signing key, once, and a settings source that builds its
# public key in: the launcher of the signed-update tests.
#   cmake -DPACK=quorvin-pack -DSECRET=key -DSETTINGS=manifest/Settings.cpp
#         -DOUTPUT=signed_settings.cpp -P signed_settings.cmake
if(NOT EXISTS "${SECRET}")
  execute_process(COMMAND "${PACK}" keygen --secret "${SECRET}" OUTPUT_QUIET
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
file(WRITE "${OUTPUT}.new" "#define QUORVIN_MANIFEST_PUBKEY \"${public}\"\n#include \"${SETTINGS}\"\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
