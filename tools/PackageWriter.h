#pragma once
// ZIP packages of a folder's tree, for the launcher to unpack into the game's
// folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "update/ManifestSignature.h"

namespace pack {

// What a package is, besides its bytes.
struct PackageSummary {
    std::uint64_t unpacked = 0;  // the bytes that its files hold together
    FileDigest directory;        // the SHA-256 and size of its directory
};

// Writes every file and folder below `folder` into a new ZIP file at `target`:
// deflated, names in UTF-8 (flagged so), Unix permission bits, the
// modification time in the "UT" extra field, and in each file's directory
// header the SHA-256 of its data (kEntryDigestTag). Entries are in byte order
// of their names, each file is deflated on its own, and nothing else varies:
// the same tree gives the same bytes, and a file that stays the same keeps
// its compressed bytes from one package to the next. Symbolic links and
// special files are refused. None with the reason in *error.
std::optional<PackageSummary> WritePackage(const std::filesystem::path& folder,
                                           const std::filesystem::path& target, std::string* error);

}  // namespace pack
