#pragma once
// ZIP packages of a folder's tree, for the launcher to unpack into the game's
// folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pack {

// Writes every file and folder below `folder` into a new ZIP file at `target`:
// deflated, names in UTF-8 (flagged so), Unix permission bits, and the
// modification time in the "UT" extra field. Entries are in byte order of
// their names and nothing else varies, so the same tree gives the same bytes.
// Symbolic links and special files are refused. The bytes that its files hold
// together, which is what the package unpacks to; none with the reason in
// *error.
std::optional<std::uint64_t> WritePackage(const std::filesystem::path& folder,
                                          const std::filesystem::path& target, std::string* error);

}  // namespace pack
