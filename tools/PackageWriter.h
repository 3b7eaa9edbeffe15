#pragma once
// ZIP packages of a folder's tree, for the launcher to unpack into the game's
// folder.
#include <filesystem>
#include <string>

namespace pack {

// Writes every file and folder below `folder` into a new ZIP file at `target`:
// deflated, names in UTF-8 (flagged so), Unix permission bits, and the
// modification time in the "UT" extra field. Entries are in byte order of
// their names and nothing else varies, so the same tree gives the same bytes.
// Symbolic links and special files are refused. False with the reason in
// *error.
bool WritePackage(const std::filesystem::path& folder, const std::filesystem::path& target,
                  std::string* error);

}  // namespace pack
