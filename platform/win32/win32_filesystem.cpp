#include "platform/win32/win32.h"

#include <winioctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

#include "platform/filesystem.h"

namespace platform {

const wchar_t kPathSeparator = L'\\';
const wchar_t kPathSeparators[] = L"\\/";
// Creation and clean-up both rely on this prefix: after a change, leftovers that carry the old one
// are no longer recognised as temporary.
const wchar_t kTemporaryPrefix[] = L".quorvin-";

namespace {

HANDLE AsHandle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// Splits a 64-bit count of FILETIME units into its halves: 0x100000002 gives low 2 and high 1.
FILETIME ToFileTime(std::int64_t time) {
    const auto bits = static_cast<std::uint64_t>(time);
    return {static_cast<DWORD>(bits & 0xFFFFFFFF), static_cast<DWORD>(bits >> 32)};
}

DWORD Attributes(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str());
}

// True when every bit of `wanted` and no bit of `unwanted` is set. A path whose attributes cannot
// be read fails even with `wanted` 0, so such a call still tests that the path exists.
bool HasAttributes(const std::wstring& path, DWORD wanted, DWORD unwanted = 0) {
    const DWORD attributes = Attributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & wanted) == wanted &&
           (attributes & unwanted) == 0;
}

// A file without any write bit is read-only.
DWORD AttributesForMode(unsigned mode_bits) {
    // 0444 has no write bit and gives read-only; 0644 gives the normal attribute, which Windows
    // accepts only on its own.
    return (mode_bits & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

// Clears the read-only attribute of the file at `path`; true when it was set.
bool ClearReadOnly(const std::wstring& path) {
    const DWORD attributes = Attributes(path);
    // Folders are left alone. False also covers a file that was not read-only, which tells callers
    // that a second try would change nothing.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY) ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return false;
    }
    return ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) != 0;
}

std::wstring::size_type LastSeparator(const std::wstring& path) {
    return path.find_last_of(kPathSeparators);
}

std::wstring FolderOf(const std::wstring& path) {
    const auto separator = LastSeparator(path);
    // The separator itself is dropped and callers add it again: "a\b.txt" gives "a", and a bare
    // "b.txt" gives the current folder.
    return separator == std::wstring::npos ? L"." : path.substr(0, separator);
}

// A name that no other call of this process has made, and that other
// processes are unlikely to make at the same time.
std::wstring UniqueSuffix() {
    static std::atomic<unsigned> counter{0};
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    // The process id separates processes, the clock separates moments, and the counter separates
    // calls that fall on the same clock tick. The low 48 bits are kept, which makes twelve
    // hexadecimal digits. Callers still create with a call that fails on an existing name, and try
    // again.
    const unsigned long long mixed =
        (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32) ^
        static_cast<unsigned long long>(now.QuadPart) ^ (counter.fetch_add(1) * 0x9E3779B9ull);
    wchar_t text[24];
    std::swprintf(text, 24, L"%012llx", mixed & 0xFFFFFFFFFFFFull);
    return text;
}

// Removes what `folder` holds but folders, then the folder itself.
bool RemoveWithFiles(const std::wstring& folder) {
    WIN32_FIND_DATAW item{};
    const HANDLE listing = ::FindFirstFileW((folder + L"\\*").c_str(), &item);
    if (listing != INVALID_HANDLE_VALUE) {
        do {
            // This also passes over "." and "..". A real subfolder stays, and then
            // RemoveDirectoryW fails because the folder is not empty.
            if (!(item.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                DeleteFile(folder + L"\\" + item.cFileName);
            }
        } while (::FindNextFileW(listing, &item));
        ::FindClose(listing);
    }
    return ::RemoveDirectoryW(folder.c_str()) != 0;
}

// Removes the stale temporary files of `folder`; with `stop`, also those of
// every folder below it that is no link or other redirection, and the stale
// temporary folders.
void RemoveStaleIn(const std::wstring& folder, std::int64_t before, const std::atomic<bool>* stop) {
    WIN32_FIND_DATAW item{};
    const HANDLE listing = ::FindFirstFileW((folder + L"\\*").c_str(), &item);
    if (listing == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::wstring_view prefix(kTemporaryPrefix);
    do {
        // Asked before each entry, so a long walk ends soon after the flag is set. Relaxed order
        // is enough because no other data is handed over with the flag. Leaving by break still
        // closes the listing, at every level of the recursion.
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            break;
        }
        const std::wstring_view name(item.cFileName);
        // Descending into "." or ".." would repeat this folder or climb out of it; a redirection
        // could lead to another tree or back into this one.
        if (name == L"." || name == L".." ||
            (item.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            continue;
        }
        const std::wstring path = folder + L"\\" + item.cFileName;
        const std::int64_t written = static_cast<std::int64_t>(
            static_cast<std::uint64_t>(item.ftLastWriteTime.dwHighDateTime) << 32 |
            item.ftLastWriteTime.dwLowDateTime);
        // Both tests are needed: the prefix spares the user's files, and the time spares temporary
        // files written at or after `before`, which may still be in use.
        const bool stale = name.substr(0, prefix.size()) == prefix && written < before;
        if (item.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // A stale temporary folder goes as a whole. One that is too recent is walked like an
            // ordinary folder, so stale files inside it are still removed.
            if (stop != nullptr && stale) {
                RemoveWithFiles(path);
            } else if (stop != nullptr) {
                RemoveStaleIn(path, before, stop);
            }
            continue;
        }
        if (stale) {
            DeleteFile(path);
        }
    } while (::FindNextFileW(listing, &item));
    ::FindClose(listing);
}

}  // namespace

// MAX_PATH is 260 and counts the closing zero, so a path may have at most 259 characters. In
// addition, each name between separators may have at most 255.
bool FitsPathLimits(const std::wstring& path) {
    // Paths are handed to the system as they are, without the prefix that
    // lifts the classic limit.
    if (path.size() >= MAX_PATH) {
        return false;
    }
    std::size_t level = 0;
    for (const wchar_t c : path) {
        // The count starts again at each separator, of either kind: "ab\c" counts 1, 2, 0, 1.
        level = c == L'\\' || c == L'/' ? 0 : level + 1;
        if (level > 255) {
            return false;
        }
    }
    return true;
}

std::wstring ToSystemPath(std::wstring_view path) {
    std::wstring out(path);
    std::replace(out.begin(), out.end(), L'/', L'\\');
    return out;
}

bool PathExists(const std::wstring& path) {
    return Attributes(path) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::wstring& path) {
    return HasAttributes(path, FILE_ATTRIBUTE_DIRECTORY);
}

// Junctions and links to folders carry the reparse attribute and so do not count here, while
// IsDirectory accepts them.
bool IsDirectoryNoFollow(const std::wstring& path) {
    return HasAttributes(path, FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_REPARSE_POINT);
}

bool IsRegularFile(const std::wstring& path) {
    return HasAttributes(path, 0, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE);
}

bool IsSameFile(const std::wstring& a, const std::wstring& b) {
    // The volume and the file's index on it; opened for no access at all, so
    // that a running program's own file can be asked too.
    const auto identity = [](const std::wstring& path) -> std::optional<std::array<DWORD, 3>> {
        // The backup flag is what lets CreateFileW open a folder; sharing everything avoids a
        // clash with others who have the file open.
        const win32::UniqueHandle file(
            ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        if (file.get() == INVALID_HANDLE_VALUE ||
            !::GetFileInformationByHandle(file.get(), &info)) {
            return std::nullopt;
        }
        return std::array<DWORD, 3>{info.dwVolumeSerialNumber, info.nFileIndexHigh,
                                    info.nFileIndexLow};
    };
    const auto first = identity(a);
    // The first test matters: two empty optionals compare equal, so two missing files would
    // otherwise count as the same one.
    return first && first == identity(b);
}

bool CreateDirectory(const std::wstring& path) {
    return ::CreateDirectoryW(path.c_str(), nullptr) != 0;
}

bool RemoveEmptyFolder(const std::wstring& path) {
    return ::RemoveDirectoryW(path.c_str()) != 0;
}

bool DeleteFile(const std::wstring& path) {
    // Folders and missing paths are refused before anything is changed.
    if (!HasAttributes(path, 0, FILE_ATTRIBUTE_DIRECTORY)) {
        return false;
    }
    if (::DeleteFileW(path.c_str())) {
        return true;
    }
    // Windows keeps read-only files from being deleted; a deleted file is
    // asked for here, whatever its attributes.
    const DWORD error = ::GetLastError();
    // The attribute is touched only after a refusal that it can explain; a sharing violation, for
    // one, leaves the file as it was.
    return error == ERROR_ACCESS_DENIED && ClearReadOnly(path) && ::DeleteFileW(path.c_str());
}

bool RenameReplacing(const std::wstring& from, const std::wstring& to) {
    // Within a volume this is a rename; the copy flag lets a move to another volume succeed as a
    // copy followed by a deletion.
    constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED;
    if (::MoveFileExW(from.c_str(), to.c_str(), kFlags)) {
        return true;
    }
    // Windows refuses to replace a read-only file.
    if (::GetLastError() != ERROR_ACCESS_DENIED || !ClearReadOnly(to)) {
        return false;
    }
    if (::MoveFileExW(from.c_str(), to.c_str(), kFlags)) {
        return true;
    }
    // Getting here means that ClearReadOnly changed the target, so a failed second try gives the
    // attribute back if the target is still there.
    const DWORD restored = Attributes(to);
    if (restored != INVALID_FILE_ATTRIBUTES) {
        ::SetFileAttributesW(to.c_str(), restored | FILE_ATTRIBUTE_READONLY);
    }
    return false;
}

std::optional<std::uint64_t> FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return std::nullopt;
    }
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Size and last write time are read in one call, without opening the file. Folders and
// redirections have no stamp.
std::optional<FileStamp> StampOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        return std::nullopt;
    }
    return FileStamp{(static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                     static_cast<std::int64_t>(
                         static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32 |
                         data.ftLastWriteTime.dwLowDateTime)};
}

std::optional<unsigned> PermissionBits(const std::wstring& path) {
    const DWORD attributes = Attributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return std::nullopt;
    }
    // Windows has one read-only switch where the mode has nine bits, so just these two values are
    // reported.
    return (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
}

unsigned PortablePermissionBits(unsigned reported) {
    // Drops the write bits of group and others and whatever lies above the nine permission bits:
    // 0666 becomes 0644 and 0777 becomes 0755.
    return reported & 0755;
}

std::unique_ptr<File> File::Open(const std::wstring& path, Mode mode, unsigned mode_bits) {
    DWORD access = GENERIC_WRITE;
    // Others may read an archive while it is read; nobody shares a file that
    // is being written.
    DWORD share = 0;
    // A file opened for writing is the one at the path, never what a link
    // there leads to: it is opened as the link itself, and refused below.
    DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT;
    DWORD disposition = OPEN_ALWAYS;
    switch (mode) {
        case Mode::Read:
            access = GENERIC_READ;
            share = FILE_SHARE_READ;
            flags = 0;
            disposition = OPEN_EXISTING;
            break;
        case Mode::CreateNew:
            disposition = CREATE_NEW;
            break;
        case Mode::CreateAlways:
            // Emptied below, once it is known to be no link.
            break;
        case Mode::Existing:
            disposition = OPEN_EXISTING;
            break;
    }
    HANDLE handle = ::CreateFileW(path.c_str(), access, share, nullptr, disposition,
                                  AttributesForMode(mode_bits) | flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    std::unique_ptr<File> file(new File(reinterpret_cast<std::intptr_t>(handle)));
    if (mode == Mode::Read) {
        return file;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        return nullptr;
    }
    if (mode == Mode::CreateAlways && !::SetEndOfFile(handle)) {
        return nullptr;
    }
    return file;
}

// Takes over the handle, which the object closes.
File::File(std::intptr_t handle) : handle_(handle) {}

File::~File() {
    // The result is lost here, so a caller that must know whether closing worked calls Close
    // first.
    Close();
}

std::int64_t File::Read(void* buffer, std::size_t size) {
    DWORD read = 0;
    // ReadFile takes a 32-bit size, so one call reads at most 1 GiB. Callers must expect fewer
    // bytes than they asked for; 0 means the end of the file and -1 a failure.
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(AsHandle(handle_), buffer, wanted, &read, nullptr)) {
        return -1;
    }
    return read;
}

std::int64_t File::ReadAt(void* buffer, std::size_t size, std::uint64_t offset) {
    // The offset travels in two halves: 0x180000000 gives Offset 0x80000000 and OffsetHigh 1.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(AsHandle(handle_), buffer, wanted, &read, &at)) {
        // With an explicit offset, reading at or past the end fails with this error rather than
        // succeeding with no bytes; it is turned into the 0 that Read gives.
        return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return read;
}

bool File::Write(const void* data, std::size_t size) {
    if (handle_ == -1) {
        return false;
    }
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        // Giving up when nothing was written keeps the loop from running forever. After a failure,
        // part of the data may already be in the file.
        if (!::WriteFile(AsHandle(handle_), p, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        p += written;
        size -= written;
    }
    return true;
}

bool File::CopyFrom(File& source, std::uint64_t offset, std::uint64_t size,
                    std::vector<char>& buffer) {
    // A plain copy: block cloning needs ReFS or Dev Drive, and both files
    // on the same volume.
    if (buffer.empty()) {
        buffer.resize(1 << 20);
    }
    while (size > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
        const std::int64_t n = source.ReadAt(buffer.data(), want, offset);
        if (n <= 0 || !Write(buffer.data(), static_cast<std::size_t>(n))) {
            return false;
        }
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::uint64_t>(n);
    }
    return true;
}

void File::ExpectScatteredReads() {
    // Windows takes this hint only when a file is opened
    // (FILE_FLAG_RANDOM_ACCESS): nothing to do for an open one.
}

bool File::Skip(std::uint64_t size) {
    const HANDLE handle = AsHandle(handle_);
    // Without this, NTFS fills the gap with zeros on the disk. A file system
    // without sparse files (FAT) still gives a gap that reads as zeros.
    DWORD returned = 0;
    ::DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    // Moving past the end does not lengthen the file. A later Write does, or EndHere when the gap
    // is the last thing in it.
    LARGE_INTEGER by{};
    by.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFilePointerEx(handle, by, nullptr, FILE_CURRENT) != 0;
}

bool File::EndHere() {
    // The length becomes the current position, so this can cut the file as well as extend it.
    return ::SetEndOfFile(AsHandle(handle_)) != 0;
}

std::optional<std::uint64_t> File::Size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(AsHandle(handle_), &size)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool File::SetPermissions(unsigned mode_bits) {
    FILE_BASIC_INFO info{};
    // The present attributes are read first because the call below replaces the whole set; hidden,
    // system and archive must survive.
    if (!::GetFileInformationByHandleEx(AsHandle(handle_), FileBasicInfo, &info, sizeof info)) {
        return false;
    }
    info.FileAttributes = (info.FileAttributes & ~FILE_ATTRIBUTE_READONLY) |
                          (AttributesForMode(mode_bits) & FILE_ATTRIBUTE_READONLY);
    // Zero would mean "leave the attributes alone", so a file whose sole attribute was read-only
    // would stay read-only. The normal attribute says that none is wanted.
    if (info.FileAttributes == 0) {
        info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    // Zero times are left as they are.
    info.CreationTime.QuadPart = info.LastAccessTime.QuadPart = 0;
    info.LastWriteTime.QuadPart = info.ChangeTime.QuadPart = 0;
    return ::SetFileInformationByHandle(AsHandle(handle_), FileBasicInfo, &info, sizeof info) != 0;
}

bool File::SetTimes(const FileTimes& times) {
    const FILETIME creation = ToFileTime(times.creation);
    const FILETIME access = ToFileTime(times.access);
    const FILETIME modification = ToFileTime(times.modification);
    // A creation time of 0 stands for unknown and leaves the file's own; access and modification
    // times are set whatever their value.
    return ::SetFileTime(AsHandle(handle_), times.creation != 0 ? &creation : nullptr, &access,
                         &modification) != 0;
}

bool File::SetAttributes(std::uint32_t attributes) {
    FILE_BASIC_INFO info{};
    if (!::GetFileInformationByHandleEx(AsHandle(handle_), FileBasicInfo, &info, sizeof info)) {
        return false;
    }
    constexpr DWORD kSettable =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
    // The portable flags have the same bits as the Windows ones, so they are used below without
    // translation.
    static_assert(kFileHidden == FILE_ATTRIBUTE_HIDDEN && kFileSystem == FILE_ATTRIBUTE_SYSTEM &&
                  kFileArchive == FILE_ATTRIBUTE_ARCHIVE);
    // Bits outside the three are ignored in the request and kept in the file; read-only in
    // particular belongs to SetPermissions.
    info.FileAttributes = (info.FileAttributes & ~kSettable) | (attributes & kSettable);
    if (info.FileAttributes == 0) {
        info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    // Zero times are left as they are.
    info.CreationTime.QuadPart = info.LastAccessTime.QuadPart = 0;
    info.LastWriteTime.QuadPart = info.ChangeTime.QuadPart = 0;
    return ::SetFileInformationByHandle(AsHandle(handle_), FileBasicInfo, &info, sizeof info) != 0;
}

bool File::Sync() {
    return ::FlushFileBuffers(AsHandle(handle_)) != 0;
}

void File::StartWriteBack() {
    // Commit flushes each file that is put into place.
}

bool File::Commit() {
    // The file is flushed while its handle is open; SyncFile does nothing here.
    return Sync();
}

bool File::Close() {
    if (handle_ == -1) {
        return true;
    }
    const HANDLE handle = AsHandle(handle_);
    // Cleared before closing, so that the destructor or a second Close cannot close a handle
    // number that the system may have given out again.
    handle_ = -1;
    return ::CloseHandle(handle) != 0;
}

bool CompleteStagedFile(const std::wstring& path, const FileTimes& times, unsigned mode_bits,
                        std::uint32_t attributes) {
    // Written to flush its data; the read-only attribute comes last.
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    File file(reinterpret_cast<std::intptr_t>(handle));
    // Each step runs only if the one before succeeded. Setting attributes and permissions first
    // queries the old ones, hence the read right in the open call. Close is part of the result;
    // after an earlier failure the destructor closes the file.
    return file.Commit() && file.SetTimes(times) && file.SetAttributes(attributes) &&
           file.SetPermissions(mode_bits) && file.Close();
}

bool SyncFile(const std::wstring&) {
    // File::Commit flushed it before it took its place.
    return true;
}

bool SyncFolder(const std::wstring&) {
    // Renames reach the disk in their order, with the manifest's last.
    return true;
}

void FlushToStorage(const std::wstring&) {
    // File::Commit flushed each file.
}

void RemoveStaleTemporaryFiles(const std::wstring& folder, std::int64_t before) {
    // Without a stop flag the walk stays in this one folder and removes files, not temporary
    // folders.
    RemoveStaleIn(folder, before, nullptr);
}

void RemoveStaleTemporaryFilesBelow(const std::wstring& folder, std::int64_t before,
                                    const std::atomic<bool>& stop) {
    RemoveStaleIn(folder, before, &stop);
}

bool CreateTemporaryFolder(const std::wstring& folder, std::wstring* path) {
    const std::wstring stem = folder + L"\\" + kTemporaryPrefix;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring name = stem + UniqueSuffix();
        if (::CreateDirectoryW(name.c_str(), nullptr)) {
            *path = name;
            return true;
        }
        // Only a taken name is worth another try; a missing parent or denied access would fail the
        // same way a hundred times.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return false;
}

bool RemoveFolderWithFiles(const std::wstring& path) {
    return RemoveWithFiles(path);
}

std::unique_ptr<File> CreateTemporaryFileBeside(const std::wstring& near, std::wstring* path,
                                                unsigned mode_bits) {
    // Being in the same folder as `near`, the file can later replace it by a plain rename.
    const std::wstring stem = FolderOf(near) + L"\\" + kTemporaryPrefix;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring name = stem + UniqueSuffix();
        auto file = File::Open(name, File::Mode::CreateNew, mode_bits);
        if (file) {
            *path = name;
            return file;
        }
        // CREATE_NEW reports a taken name with this code, where CreateDirectoryW uses
        // ERROR_ALREADY_EXISTS. `path` is set only on success.
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            return nullptr;
        }
    }
    return nullptr;
}

}  // namespace platform
