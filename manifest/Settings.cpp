#include "manifest/Settings.h"

std::string_view ManifestKey() {
    return QUORVIN_MANIFEST_KEY;
}

std::string_view ManifestUrl() {
    return "https://" QUORVIN_MANIFEST_HOST "/pc/Pellix/hot_update/config.txt";
}

std::string_view ManifestPublicKey() {
    return QUORVIN_MANIFEST_PUBKEY;
}
