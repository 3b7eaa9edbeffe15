#pragma once
// A release: everything the launcher downloads, ready for a static web server.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/Signing.h"

namespace pack {

struct ReleaseOptions {
    std::filesystem::path launcherFolder;  // unpacked into the game's folder
    std::filesystem::path gameFolder;      // unpacked into the game's folder too
    std::filesystem::path singleFile;      // the launcher-update file; empty for none
    std::string version;                   // the version text of every entry
    std::string baseUrl;                   // where the release folder is served
    std::string key;                       // the scrambling key
    std::filesystem::path outputFolder;
    // An earlier release's output folder, or empty: each file that its
    // packages hold exactly as this release would is copied from there
    // instead of deflated again. The packages come out the same either way.
    std::filesystem::path previousFolder;
    std::size_t jobs = 1;       // threads that deflate
    bool showProgress = false;  // a progress line on standard error
    // When set, the manifest gets a SHA256 line for each of the packages and
    // the single file, and a signature line.
    std::optional<SignatureTerms> signing;
    // Other places where the release folder is served, in the order
    // launchers try them: a MIRROR line each, from the base URL to there.
    std::vector<std::string> mirrors;
};

// Names in the release folder.
inline constexpr char kManifestName[] = "config.txt";
inline constexpr char kLauncherPackage[] = "launcher.zip";
inline constexpr char kGamePackage[] = "game.zip";
// Served as the launcher-update file when the release has none.
inline constexpr char kNoSingleFile[] = "launchup.dat";

struct ReleaseSummary {
    std::string manifest;           // the plain text
    std::size_t files = 0;          // in both packages
    std::size_t copied = 0;         // of them, copied from the previous release
    std::size_t chunks = 0;         // of large files (IsChunked)
    std::size_t copied_chunks = 0;  // of them, copied from the previous release
};

// Writes the two packages, the single file and the scrambled manifest into
// the output folder, which is created when missing. Each file appears only
// once complete, the manifest last. None with the reason in *error; a
// previous folder without both packages, or with one that cannot be read, is
// such an error. Unsigned, the same input gives the same bytes.
std::optional<ReleaseSummary> MakeRelease(const ReleaseOptions& options, std::string* error);

}  // namespace pack
