#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/encoding.h"
#include "platform/instance_guard.h"

namespace platform {

namespace {

std::string GuardPath(const std::wstring& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return std::string(runtime) + "/" + Narrow(name);
    }
    return "/tmp/" + Narrow(name) + "-" + std::to_string(::getuid());
}

}  // namespace

GuardResult AcquireInstanceGuard(const std::wstring& name) {
    const std::string path = GuardPath(name);
    // Never through a symbolic link: in /tmp another user could plant one.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return GuardResult::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return GuardResult::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return held ? GuardResult::AlreadyHeld : GuardResult::Failed;
    }
    // The descriptor stays open, and the lock held, until the process ends.
    return GuardResult::Acquired;
}

}  // namespace platform
