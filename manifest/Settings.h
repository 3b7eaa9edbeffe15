#pragma once
// The build's manifest settings (CMake cache variables QUORVIN_MANIFEST_KEY,
// QUORVIN_MANIFEST_HOST, QUORVIN_MANIFEST_PUBKEY, QUORVIN_ROOT_PUBKEY and
// QUORVIN_ROOT_THRESHOLD). The publisher's tool uses the same values.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The scrambling key of every manifest: eight lowercase ASCII letters.
std::string_view ManifestKey();

// The manifest's URL on each host of the setting, in its order: the hosts
// are tried one after another until one serves the manifest.
const std::vector<std::string>& ManifestUrls();

// The first of ManifestUrls.
std::string_view ManifestUrl();

// "https://" + host + "/pc/Pellix/hot_update/config.txt" for each host of a
// comma-separated list, in its order.
std::vector<std::string> ManifestUrlsOf(std::string_view hosts);

// The base64 of the Ed25519 public key that signs the manifests, or empty when
// the build has none.
std::string_view ManifestPublicKey();

// The base64 of the root keys that certify the release keys, separated by
// ",", or empty when the build has none; and how many of them must sign.
std::string_view ManifestRootKeys();
std::size_t ManifestRootThreshold();
