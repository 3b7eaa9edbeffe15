#include <mntent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>

#include "platform/drives.h"
#include "platform/encoding.h"
#include "platform/posix/posix_account.h"

namespace platform {

namespace {

// $USER, else the account's name: a session without USER has mounts too.
std::string UserName() {
    const char* user = std::getenv("USER");
    if (user != nullptr && user[0] != '\0') {
        return user;
    }
    return CurrentAccount().name;
}

// The home folder with symbolic links resolved, so that a path built on it
// compares equal to the running program's path once the program runs there.
std::string HomeRoot() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        return {};
    }
    char resolved[PATH_MAX];
    return ::realpath(home, resolved) != nullptr ? resolved : home;
}

bool IsBelow(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() + 1 && path.substr(0, folder.size()) == folder &&
           path[folder.size()] == '/';
}

class SystemDriveInfo final : public DriveInfo {
public:
    std::vector<std::wstring> Roots() const override {
        std::vector<std::wstring> roots;
        if (const std::string home = HomeRoot(); !home.empty()) {
            roots.push_back(Widen(home));
        }
        const std::string user = UserName();
        if (user.empty()) {
            return roots;
        }
        const std::string media = "/media/" + user;
        const std::string run_media = "/run/media/" + user;
        FILE* mounts = ::setmntent("/proc/self/mounts", "re");
        if (mounts == nullptr) {
            return roots;
        }
        mntent entry{};
        char buffer[4096];
        while (::getmntent_r(mounts, &entry, buffer, sizeof buffer) != nullptr) {
            const std::string_view dir = entry.mnt_dir;
            // access() also says no for a file system mounted read-only.
            if ((IsBelow(dir, media) || IsBelow(dir, run_media)) &&
                ::access(entry.mnt_dir, W_OK) == 0) {
                roots.push_back(Widen(dir));
            }
        }
        ::endmntent(mounts);
        return roots;
    }

    std::optional<std::uint64_t> FreeBytes(const std::wstring& root) const override {
        struct statvfs st {};
        if (::statvfs(Narrow(root).c_str(), &st) != 0) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
    }
};

}  // namespace

const DriveInfo& SystemDrives() {
    static const SystemDriveInfo drives;
    return drives;
}

}  // namespace platform
