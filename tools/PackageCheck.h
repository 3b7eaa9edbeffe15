#pragma once
// The check of a package that `quorvin-pack verify` makes beside its
// manifest: the directory against the manifest's DIRECTORY line, and each
// chunk table as a launcher reads it.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/Digest.h"

namespace pack {

struct PackageCheck {
    std::size_t chunked = 0;  // entries with a chunk table
    std::size_t chunks = 0;   // of them, all checked
};

// Checks the package at `path`: its directory must have the SHA-256 and size
// `directory`; each entry with a chunk table must have a sound table that
// matches its digest in the directory header, and each of its chunks must
// inflate from its compressed offset (after the bytes of the chunks before
// it, for a windowed table) to exactly the bytes its table gives (their size
// and SHA-256), ending where the chunk ends. The entries, or a table's chunks
// that inflate alone, are checked on `jobs` threads. None, with the reason in *error, when any
// check fails.
std::optional<PackageCheck> CheckPackage(const std::filesystem::path& path,
                                         const FileDigest& directory, std::size_t jobs,
                                         std::string* error);

}  // namespace pack
