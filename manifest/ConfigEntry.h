#pragma once
#include <string>

// One item of a version manifest, its fields in the order of a manifest line.
// All are narrow texts in the locale's character set, each possibly empty.
struct ConfigEntry {
    std::string key;
    std::string version;    // only ever compared for equality
    std::string localFile;  // used for "VERSION_FILE" only: the local manifest
    std::string tempFile;   // name of the download in the program's folder
    std::string url;

    bool operator==(const ConfigEntry&) const = default;
};
