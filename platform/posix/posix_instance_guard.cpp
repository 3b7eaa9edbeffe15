#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/encoding.h"
#include "platform/instance_guard.h"
#include "platform/posix/posix_account.h"

namespace platform {

namespace {

// Closes a descriptor when the object goes away, unless it was released.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return home;
    }
    return CurrentAccount().home;
}

// Whether a folder is this user's and no other user may write in it: in one
// that others may write, they could put their own file first.
bool IsOwnFolder(const struct stat& st) {
    return st.st_uid == ::getuid() && (st.st_mode & S_IWOTH) == 0;
}

GuardResult Fail(const std::string& path, const char* why, std::wstring* reason) {
    if (reason != nullptr) {
        *reason = Widen(path + ": " + why);
    }
    return GuardResult::Failed;
}

}  // namespace

GuardResult AcquireInstanceGuard(const std::wstring& name, std::wstring* reason) {
    // The runtime folder is the user's alone by the system's own rules.
    // Without one the guard lives in the user's cache folder, never in a
    // folder that another user could fill first.
    std::string folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const bool in_runtime = runtime != nullptr && runtime[0] == '/';
    if (in_runtime) {
        folder = runtime;
    } else {
        const std::string home = HomeFolder();
        if (home.empty()) {
            return Fail("$HOME", "not set", reason);
        }
        folder = home + "/.cache";
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return Fail(folder, std::strerror(errno), reason);
        }
    }

    // The cache folder is never followed through a symbolic link, and must be
    // this user's own.
    const Descriptor dir(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (in_runtime ? 0 : O_NOFOLLOW)));
    struct stat st {};
    if (dir.get() < 0) {
        const bool linked = errno == ELOOP || errno == ENOTDIR;
        return Fail(folder, linked ? "not a folder of this user's own" : std::strerror(errno),
                    reason);
    }
    if (!in_runtime && (::fstat(dir.get(), &st) != 0 || !IsOwnFolder(st))) {
        return Fail(folder, "not a folder of this user's own", reason);
    }

    const std::string file = Narrow(name);
    const std::string path = folder + "/" + file;
    Descriptor guard(
        ::openat(dir.get(), file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (guard.get() < 0) {
        const bool linked = errno == ELOOP;
        return Fail(path, linked ? "not a file of this user's own" : std::strerror(errno), reason);
    }
    if (::fstat(guard.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        return Fail(path, "not a file of this user's own", reason);
    }
    if (::flock(guard.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return GuardResult::AlreadyHeld;
        }
        return Fail(path, std::strerror(errno), reason);
    }
    // The descriptor stays open, and the lock held, until the process ends.
    guard.release();
    return GuardResult::Acquired;
}

}  // namespace platform
