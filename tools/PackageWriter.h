#pragma once
// ZIP packages of a folder's tree, for the launcher to unpack into the game's
// folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/PackageRecords.h"
#include "tools/PreviousPackage.h"
#include "tools/Progress.h"

namespace pack {

// What a package is, besides its bytes.
struct PackageSummary {
    std::uint64_t unpacked = 0;     // the bytes that its files hold together
    FileDigest directory;           // the SHA-256 and size of its directory
    std::size_t copied = 0;         // files whose data came from the previous package
    std::size_t chunks = 0;         // of large files (IsChunked)
    std::size_t copied_chunks = 0;  // of them, those that came from the previous package
};

// The files and folders below `folder`, in byte order of their names, with
// what their entries hold: names in UTF-8, Unix permission bits, the
// modification time. Symbolic links and special files are refused. None with
// the reason in *error.
std::optional<std::vector<PackageEntry>> ListPackage(const std::filesystem::path& folder,
                                                     std::string* error);

// Writes `entries` into a new ZIP file at `target`: deflated, names in UTF-8
// (flagged so), Unix permission bits, the modification time in the "UT"
// extra field, and in each file's directory header the SHA-256 of its data
// (kEntryDigestTag). Each file is deflated on its own, on `jobs` threads, a
// large one (IsChunked) in content-defined chunks that deflate on all of
// them, its chunk table in the block before the directory; nothing else
// varies: the same tree gives the same bytes whatever the threads, and a
// file that stays the same, or a chunk that still inflates to its bytes
// after those before it, keeps its compressed bytes from one package to the
// next. A file that `previous` holds exactly as this package
// would (see PreviousPackage) has its data copied from there, as has each
// chunk of a large file that it holds. None with the reason in *error.
std::optional<PackageSummary> WritePackage(const std::vector<PackageEntry>& entries,
                                           const std::filesystem::path& target, std::size_t jobs,
                                           const PreviousPackage& previous, Progress& progress,
                                           std::string* error);

}  // namespace pack
