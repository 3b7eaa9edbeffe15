/*
 * Carries out file operations with Linux system calls. Paths arrive as wide text and pass through
 * SystemPath on their way to the kernel, while times travel as 100-nanosecond counts since 1601
 * and are converted at the edge. A caller can create a temporary file beside its destination, fill
 * it through File, give it times and permissions, rename it into place and then sync it. Leftovers
 * of a broken run are found again by name prefix and age. A failed system call is never turned
 * into an exception.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/encoding.h"
#include "platform/filesystem.h"

namespace platform {

const wchar_t kPathSeparator = L'/';
const wchar_t kPathSeparators[] = L"/";
// Creation and clean-up share this prefix: RemoveStaleIn recognises leftovers by it, so changing
// it strands files made under the old one.
const wchar_t kTemporaryPrefix[] = L".quorvin-";

namespace {

std::string SystemPath(const std::wstring& path) {
    return Narrow(path);
}

// 100-nanosecond units from 1601 to 1970.
constexpr std::int64_t kEpochDifference = 116444736000000000LL;

// Seconds and nanoseconds since 1970 from 100-nanosecond units since 1601.
timespec ToTimespec(std::int64_t file_time) {
    const std::int64_t since_1970 = file_time - kEpochDifference;
    std::int64_t seconds = since_1970 / 10000000;
    std::int64_t rest = since_1970 % 10000000;
    // Division rounds toward zero, but tv_nsec must not be negative, so times before 1970 borrow a
    // second: -1 unit gives 0 and -1, which becomes -1 second and 999999900 nanoseconds.
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>(rest * 100);
    return t;
}

// Digits below 100 nanoseconds are dropped: 250 nanoseconds count as 2 units.
std::int64_t FromTimespec(const timespec& t) {
    return kEpochDifference + static_cast<std::int64_t>(t.tv_sec) * 10000000 + t.tv_nsec / 100;
}

// Works on the text alone: a/b gives a, /b gives / and a bare b gives the current folder.
std::wstring FolderOf(const std::wstring& path) {
    const auto slash = path.rfind(L'/');
    if (slash == std::wstring::npos) {
        return L".";
    }
    return slash == 0 ? L"/" : path.substr(0, slash);
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    // The kernel may take fewer bytes than offered, so the loop advances by what was written; on
    // false, part of the data may already be in the file.
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool Before(const timespec& time, const timespec& cutoff) {
    return time.tv_sec < cutoff.tv_sec ||
           (time.tv_sec == cutoff.tv_sec && time.tv_nsec < cutoff.tv_nsec);
}

// Removes what the open folder `fd` holds but folders, then the folder
// `name` in `parent` itself; closes `fd`.
bool RemoveWithFiles(int parent, const char* name, int fd) {
    // On success the listing owns the descriptor and closedir closes it; only a failed fdopendir
    // leaves it to be closed here.
    DIR* const listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return false;
    }
    while (const dirent* item = ::readdir(listing)) {
        struct stat st {};
        // Links are judged as themselves, so a link to a folder is unlinked and its target stays.
        // The entries . and .. are passed over as folders.
        if (::fstatat(::dirfd(listing), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(st.st_mode)) {
            ::unlinkat(::dirfd(listing), item->d_name, 0);
        }
    }
    ::closedir(listing);
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// Removes the stale temporary files of the open folder `fd`, which it closes;
// with `stop`, also those of every real folder below it, and the stale
// temporary folders.
void RemoveStaleIn(int fd, const timespec& cutoff, const std::atomic<bool>* stop) {
    DIR* const listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return;
    }
    const std::string prefix = SystemPath(kTemporaryPrefix);
    while (const dirent* item = ::readdir(listing)) {
        // Checked before each entry at every depth, so a raised flag also ends the outer listings
        // as the recursion unwinds.
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            break;
        }
        const char* const name = item->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        struct stat st {};
        if (::fstatat(::dirfd(listing), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        const bool temporary = std::strncmp(name, prefix.c_str(), prefix.size()) == 0;
        const bool stale = temporary && Before(st.st_mtim, cutoff);
        if (S_ISDIR(st.st_mode)) {
            if (stop != nullptr) {
                // Opened relative to the listing, without following links, so the walk stays
                // inside the tree. Each level keeps one descriptor open.
                const int below = ::openat(::dirfd(listing), name,
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (below >= 0 && stale) {
                    // A stale temporary folder is not descended into: its direct files go, but
                    // with a subfolder inside it remains.
                    RemoveWithFiles(::dirfd(listing), name, below);
                } else if (below >= 0) {
                    RemoveStaleIn(below, cutoff, stop);
                }
            }
            continue;
        }
        if (S_ISREG(st.st_mode) && stale) {
            ::unlinkat(::dirfd(listing), name, 0);
        }
    }
    ::closedir(listing);
}

// Opens `path` with `flags` and has all it holds, and what the system keeps
// of it, reach the storage device.
bool SyncOpened(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace

std::wstring ToSystemPath(std::wstring_view path) {
    std::wstring out(path);
    for (wchar_t& c : out) {
        if (c == L'\\') {
            c = L'/';
        }
    }
    return out;
}

bool FitsPathLimits(const std::wstring& path) {
    const std::string bytes = SystemPath(path);
    // PATH_MAX counts the terminating null, hence the equality. Lengths are in bytes after
    // narrowing, not in characters.
    if (bytes.size() >= PATH_MAX) {
        return false;
    }
    std::size_t level = 0;
    for (const char c : bytes) {
        // A slash starts a new component: with Linux's NAME_MAX of 255, a name of 255 bytes passes
        // and one of 256 fails.
        level = c == '/' ? 0 : level + 1;
        if (level > NAME_MAX) {
            return false;
        }
    }
    return true;
}

bool PathExists(const std::wstring& path) {
    struct stat st {};
    return ::stat(SystemPath(path).c_str(), &st) == 0;
}

bool IsDirectory(const std::wstring& path) {
    struct stat st {};
    return ::stat(SystemPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsDirectoryNoFollow(const std::wstring& path) {
    struct stat st {};
    return ::lstat(SystemPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::wstring& path) {
    struct stat st {};
    return ::stat(SystemPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Device and inode together identify a file, so hard links and symbolic links to it match too; a
// missing path matches nothing, not even itself.
bool IsSameFile(const std::wstring& a, const std::wstring& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(SystemPath(a).c_str(), &first) == 0 &&
           ::stat(SystemPath(b).c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

bool CreateDirectory(const std::wstring& path) {
    return ::mkdir(SystemPath(path).c_str(), 0777) == 0;
}

bool RemoveEmptyFolder(const std::wstring& path) {
    return ::rmdir(SystemPath(path).c_str()) == 0;
}

bool DeleteFile(const std::wstring& path) {
    const std::string p = SystemPath(path);
    struct stat st {};
    // lstat lets a symbolic link be deleted in place of its target, even a link to a folder.
    if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return false;
    }
    return ::unlink(p.c_str()) == 0;
}

// Within one file system the switch is atomic: others see the old file or the new one. Across file
// systems rename fails and nothing is copied.
bool RenameReplacing(const std::wstring& from, const std::wstring& to) {
    return ::rename(SystemPath(from).c_str(), SystemPath(to).c_str()) == 0;
}

std::optional<std::uint64_t> FileSize(const std::wstring& path) {
    struct stat st {};
    if (::stat(SystemPath(path).c_str(), &st) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<FileStamp> StampOf(const std::wstring& path) {
    struct stat st {};
    if (::lstat(SystemPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return FileStamp{static_cast<std::uint64_t>(st.st_size), FromTimespec(st.st_mtim)};
}

std::optional<unsigned> PermissionBits(const std::wstring& path) {
    struct stat st {};
    if (::stat(SystemPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return st.st_mode & 0777;
}

unsigned PortablePermissionBits(unsigned reported) {
    return reported;
}

std::unique_ptr<File> File::Open(const std::wstring& path, Mode mode, unsigned mode_bits) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case Mode::Read:
            flags |= O_RDONLY;
            break;
        case Mode::CreateNew:
            flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
            break;
        case Mode::CreateAlways:
            flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
            break;
        case Mode::Existing:
            // Without O_TRUNC the old content stays until overwritten; EndHere can cut off a
            // longer remainder.
            flags |= O_WRONLY | O_NOFOLLOW;
            break;
    }
    // mode_bits count only when the file is created, and the umask narrows them; SetPermissions is
    // not narrowed.
    const int fd = ::open(SystemPath(path).c_str(), flags, mode_bits);
    if (fd < 0) {
        return nullptr;
    }
    return std::unique_ptr<File>(new File(fd));
}

File::File(std::intptr_t handle) : handle_(handle) {}

File::~File() {
    Close();
}

std::int64_t File::Read(void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // 0 is the end of the file and -1 an error; fewer bytes than asked for are no error.
        return n;
    }
}

std::int64_t File::ReadAt(void* buffer, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t n =
            ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n;
    }
}

bool File::Write(const void* data, std::size_t size) {
    return handle_ >= 0 && WriteAll(static_cast<int>(handle_), data, size);
}

namespace {

// Copies through `buffer`, for where the system cannot copy by itself.
bool CopyThrough(int from, std::uint64_t offset, std::uint64_t size, int to,
                 std::vector<char>& buffer) {
    if (buffer.empty()) {
        buffer.resize(1 << 20);
    }
    while (size > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
        const ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 means the source ended before size bytes were copied, which counts as
        // failure.
        if (n <= 0 || !WriteAll(to, buffer.data(), static_cast<std::size_t>(n))) {
            return false;
        }
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

bool File::CopyFrom(File& source, std::uint64_t offset, std::uint64_t size,
                    std::vector<char>& buffer) {
    const int from = static_cast<int>(source.handle_);
    const int to = static_cast<int>(handle_);
    if (from < 0 || to < 0) {
        return false;
    }
#ifdef __linux__
    // Another file system, an old kernel or a file system that does not
    // take it: the plain copy does the rest.
    while (size > 0) {
        // The kernel advances this copy of the offset; the source's own position stays put, while
        // the destination is written at its current position.
        auto in = static_cast<off_t>(offset);
        const ssize_t n =
            ::copy_file_range(from, &in, to, nullptr,
                              static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 30)), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // 0 falls through as well: if the source has really ended, CopyThrough meets the same end
        // and returns false. Offset and size have moved along, so bytes already copied are not
        // copied again.
        if (n <= 0) {
            break;
        }
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::uint64_t>(n);
    }
#endif
    return CopyThrough(from, offset, size, to, buffer);
}

void File::ExpectScatteredReads() {
    ::posix_fadvise(static_cast<int>(handle_), 0, 0, POSIX_FADV_RANDOM);
}

// Moving past the end does not lengthen the file by itself. In a new file, writing 10 bytes,
// Skip(90) and EndHere give 100 bytes, the last 90 reading as zeros.
bool File::Skip(std::uint64_t size) {
    return ::lseek(static_cast<int>(handle_), static_cast<off_t>(size), SEEK_CUR) >= 0;
}

bool File::EndHere() {
    const int fd = static_cast<int>(handle_);
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    return end >= 0 && ::ftruncate(fd, end) == 0;
}

std::optional<std::uint64_t> File::Size() const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

bool File::SetPermissions(unsigned mode_bits) {
    return ::fchmod(static_cast<int>(handle_), mode_bits) == 0;
}

// Linux keeps no creation time.
bool File::SetTimes(const FileTimes& times) {
    const timespec t[2] = {ToTimespec(times.access), ToTimespec(times.modification)};
    return ::futimens(static_cast<int>(handle_), t) == 0;
}

// Hidden, system and archive have no Linux form.
bool File::SetAttributes(std::uint32_t) {
    return true;
}

bool File::Sync() {
    return ::fsync(static_cast<int>(handle_)) == 0;
}

// Starts writing the whole file's changed pages without waiting for them to finish, which leaves
// less for a later sync; it does not itself make the data durable.
void File::StartWriteBack() {
    ::sync_file_range(static_cast<int>(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool File::Commit() {
    // SyncFile does it once the file is in place.
    return true;
}

bool File::Close() {
    if (handle_ < 0) {
        return true;
    }
    const int fd = static_cast<int>(handle_);
    // Cleared before closing, so that a second Close or the destructor cannot close a descriptor
    // number the system has since given to another file. close is not repeated on EINTR, as Linux
    // has released the number by then.
    handle_ = -1;
    return ::close(fd) == 0;
}

bool CompleteStagedFile(const std::wstring& path, const FileTimes& times, unsigned mode_bits,
                        std::uint32_t) {
    const std::string p = SystemPath(path);
    const timespec t[2] = {ToTimespec(times.access), ToTimespec(times.modification)};
    struct stat st {};
    // Links have no permissions of their own: the file must be a plain one.
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::chmod(p.c_str(), mode_bits) == 0;
}

bool SyncFile(const std::wstring& path) {
    return SyncOpened(SystemPath(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

// A rename or a new file is sure to outlast a power cut only once its folder entry is on the
// device, which syncing the file alone does not ensure.
bool SyncFolder(const std::wstring& path) {
    return SyncOpened(SystemPath(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void FlushToStorage(const std::wstring& path) {
    const int fd = ::open(SystemPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::close(fd);
    }
}

void RemoveStaleTemporaryFiles(const std::wstring& folder, std::int64_t before) {
    const int fd = ::open(SystemPath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // With no stop flag the walk stays in this folder and leaves temporary folders alone.
        RemoveStaleIn(fd, ToTimespec(before), nullptr);
    }
}

void RemoveStaleTemporaryFilesBelow(const std::wstring& folder, std::int64_t before,
                                    const std::atomic<bool>& stop) {
    const int fd = ::open(SystemPath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        RemoveStaleIn(fd, ToTimespec(before), &stop);
    }
}

bool CreateTemporaryFolder(const std::wstring& folder, std::wstring* path) {
    std::string name = SystemPath(folder) + "/" + SystemPath(kTemporaryPrefix) + "XXXXXX";
    // mkdtemp replaces the six X in place and creates the folder for this user only, with mode
    // 0700.
    if (::mkdtemp(name.data()) == nullptr) {
        return false;
    }
    *path = Widen(name);
    return true;
}

bool RemoveFolderWithFiles(const std::wstring& path) {
    const std::string p = SystemPath(path);
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 && RemoveWithFiles(AT_FDCWD, p.c_str(), fd);
}

std::unique_ptr<File> CreateTemporaryFileBeside(const std::wstring& near, std::wstring* path,
                                                unsigned mode_bits) {
    // The same folder normally means the same file system, which a later RenameReplacing onto near
    // needs: a/b.txt gives a/.quorvin- and six characters.
    std::string name = SystemPath(FolderOf(near)) + "/" + SystemPath(kTemporaryPrefix) + "XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    // mkostemp creates the file with mode 0600; fchmod then sets the wanted bits, untouched by the
    // umask.
    if (::fchmod(fd, mode_bits) != 0) {
        ::unlink(name.c_str());
        ::close(fd);
        return nullptr;
    }
    *path = Widen(name);
    return std::unique_ptr<File>(new File(fd));
}

}  // namespace platform
