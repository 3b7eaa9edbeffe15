#pragma once
// The build's manifest settings (CMake cache variables QUORVIN_MANIFEST_KEY
// and QUORVIN_MANIFEST_HOST). The publisher's tool uses the same values.
#include <string_view>

// The scrambling key of every manifest: eight lowercase ASCII letters.
std::string_view ManifestKey();

// "https://" + host + "/pc/Pellix/hot_update/config.txt".
std::string_view ManifestUrl();
