/*
 * Turns the build's manifest settings into values the program can ask for, splitting the host list
 * into URLs once, on first use.
 */
#include "manifest/Settings.h"

std::string_view ManifestKey() {
    return QUORVIN_MANIFEST_KEY;
}

const std::vector<std::string>& ManifestUrls() {
    static const std::vector<std::string> urls = ManifestUrlsOf(QUORVIN_MANIFEST_HOST);
    return urls;
}

std::string_view ManifestUrl() {
    // front() needs at least one nonempty host in the setting.
    return ManifestUrls().front();
}

std::vector<std::string> ManifestUrlsOf(std::string_view hosts) {
    std::vector<std::string> urls;
    while (!hosts.empty()) {
        // Without a comma, find gives npos and substr takes the whole rest; empty names are
        // skipped, so "a,,b" yields two URLs.
        const std::size_t comma = hosts.find(',');
        const std::string_view host = hosts.substr(0, comma);
        if (!host.empty()) {
            urls.push_back("https://" + std::string(host) + "/pc/Pellix/hot_update/config.txt");
        }
        hosts = comma == std::string_view::npos ? std::string_view() : hosts.substr(comma + 1);
    }
    return urls;
}

std::string_view ManifestPublicKey() {
    return QUORVIN_MANIFEST_PUBKEY;
}

std::string_view ManifestRootKeys() {
    return QUORVIN_ROOT_PUBKEY;
}

std::size_t ManifestRootThreshold() {
    return QUORVIN_ROOT_THRESHOLD;
}
