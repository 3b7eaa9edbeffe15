#pragma once
// The build's manifest settings (CMake cache variables QUORVIN_MANIFEST_KEY,
// QUORVIN_MANIFEST_HOST and QUORVIN_MANIFEST_PUBKEY). The publisher's tool
// uses the same values.
#include <string_view>

// The scrambling key of every manifest: eight lowercase ASCII letters.
std::string_view ManifestKey();

// "https://" + host + "/pc/Pellix/hot_update/config.txt".
std::string_view ManifestUrl();

// The base64 of the Ed25519 public key that signs the manifests, or empty when
// the build has none.
std::string_view ManifestPublicKey();
