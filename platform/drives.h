#pragma once
// The places the program may install itself into, and their free space.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class DriveInfo {
public:
    virtual ~DriveInfo() = default;
    // The candidate roots, in the system's order, in the form ModulePath
    // gives paths.
    virtual std::vector<std::wstring> Roots() const = 0;
    // All free bytes of the file system that holds `root` (also those kept
    // for a privileged user); nothing when they cannot be read.
    virtual std::optional<std::uint64_t> FreeBytes(const std::wstring& root) const = 0;

    // The folder of the programs installed for the current user alone
    // (Windows: "%LOCALAPPDATA%\Programs"), for when the install folder on the
    // chosen root cannot be created or written for lack of rights; empty
    // where there is none, as every root is the user's own (Linux).
    virtual std::wstring PerUserProgramsFolder() const { return {}; }
    // Whether the system refuses this user, for lack of rights, to create
    // `folder` or to make files in it.
    virtual bool RefusesWriting(const std::wstring& /*folder*/) const { return false; }
};

// The system's own drive information.
const DriveInfo& SystemDrives();

}  // namespace platform
