/*
 * Reads the real user's name and home folder from the password database.
 */
#include "platform/posix/posix_account.h"

#include <pwd.h>
#include <unistd.h>

namespace platform {

Account CurrentAccount() {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // Zero with found null means no entry.
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
        return {};
    }
    return {found->pw_name, found->pw_dir};
}

}  // namespace platform
