#pragma once
// Files and folders. Paths are wide texts in the system's own form (see
// kPathSeparator); ToSystemPath turns a name built from manifest or archive
// texts, where a backslash also separates folders, into that form.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

extern const wchar_t kPathSeparator;
// Every character that ends a level of a system path: kPathSeparator, and on
// Windows the slash too.
extern const wchar_t kPathSeparators[];

// Every backslash and slash becomes kPathSeparator.
std::wstring ToSystemPath(std::wstring_view path);

// How every temporary file of the program's own begins.
extern const wchar_t kTemporaryPrefix[];

// Whether the system can name a file at `path` at all: neither the whole
// path nor one of its levels is longer than the system allows.
bool FitsPathLimits(const std::wstring& path);

bool PathExists(const std::wstring& path);  // file, folder or anything else
bool IsDirectory(const std::wstring& path);
// A folder itself: false for a symbolic link, also one that leads to a folder.
bool IsDirectoryNoFollow(const std::wstring& path);
bool IsRegularFile(const std::wstring& path);
// Whether both paths lead to one existing file, links followed: the same file
// of the same file system, whatever names lead to it.
bool IsSameFile(const std::wstring& a, const std::wstring& b);
bool CreateDirectory(const std::wstring& path);    // one level; false when it exists
bool DeleteFile(const std::wstring& path);         // files only, never folders
bool RemoveEmptyFolder(const std::wstring& path);  // a folder that holds anything stays
bool RenameReplacing(const std::wstring& from, const std::wstring& to);

// Copies a file over any existing target. The target is replaced in one step:
// a crash leaves either the old or the new file there, never a mix. The copy
// keeps the source's permission bits.
bool CopyFileReplacing(const std::wstring& from, const std::wstring& to);

std::optional<std::uint64_t> FileSize(const std::wstring& path);

// What one look at a file tells of its content without reading it.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modification = 0;  // 100-nanosecond units since 1601-01-01 UTC

    bool operator==(const FileStamp&) const = default;
};
// The stamp of the regular file at `path` itself; none when there is no such
// file (a symbolic link has no stamp, whatever it leads to).
std::optional<FileStamp> StampOf(const std::wstring& path);

// The permission bits of the file at `path` (0444 or 0644 where the system
// knows only a read-only attribute); none when there is no such file.
std::optional<unsigned> PermissionBits(const std::wstring& path);

// Permission bits as std::filesystem reports them, as a POSIX system would
// keep them: unchanged there; Windows knows only the owner's bits and reports
// them for group and others too, so these lose write for group and others,
// as a umask of 022 would (0644, 0755, 0444).
unsigned PortablePermissionBits(unsigned reported);

// Times in 100-nanosecond units since 1601-01-01 UTC.
struct FileTimes {
    std::int64_t access = 0;
    std::int64_t modification = 0;
    // Kept where the system keeps one (Windows); 0 leaves it as it is.
    std::int64_t creation = 0;
};

// Attributes that a file carries beside its permission bits where the system
// has them (Windows); read-only follows the permission bits.
inline constexpr std::uint32_t kFileHidden = 0x02;
inline constexpr std::uint32_t kFileSystem = 0x04;
inline constexpr std::uint32_t kFileArchive = 0x20;

// An open file, closed when the object goes away.
class File {
public:
    enum class Mode {
        Read,          // existing file, reading
        CreateNew,     // create for writing; fails if anything exists at the path
        CreateAlways,  // create or empty for writing
        Existing       // existing file, writing over it from its start; nothing is emptied
    };

    // mode_bits: permission bits of a newly created file.
    static std::unique_ptr<File> Open(const std::wstring& path, Mode mode,
                                      unsigned mode_bits = 0644);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Reads up to size bytes; returns the count, 0 at the end, -1 on error.
    std::int64_t Read(void* buffer, std::size_t size);
    // Reads up to size bytes from `offset` bytes after the start; several
    // threads may read one file this way at once (but not mixed with Read).
    std::int64_t ReadAt(void* buffer, std::size_t size, std::uint64_t offset);
    // Writes all bytes; false on any error.
    bool Write(const void* data, std::size_t size);
    // Tells the system that the file is read here and there, not from one
    // end to the other: it reads nothing ahead.
    void ExpectScatteredReads();
    // Appends `size` bytes of `source` from its `offset` where the next write
    // would go, without reading them through the program where the system
    // can (copy_file_range on Linux, which may share the blocks); else by
    // reads and writes through `buffer`. False unless all of them came.
    bool CopyFrom(File& source, std::uint64_t offset, std::uint64_t size,
                  std::vector<char>& buffer);
    // Moves past the next `size` bytes without writing them: the gap reads
    // as zeros and, where the file system allows, takes no room on the disk.
    // A gap at the end is part of the file once EndHere is called.
    bool Skip(std::uint64_t size);
    // Ends the file where the next write would go.
    bool EndHere();
    std::optional<std::uint64_t> Size() const;
    bool SetPermissions(unsigned mode_bits);
    bool SetTimes(const FileTimes& times);
    // Gives the file exactly the hidden, system and archive attributes of
    // `attributes` (kFile...; other bits are ignored). Where the system has
    // none, nothing changes and the result is true.
    bool SetAttributes(std::uint32_t attributes);
    // Flushes to the storage device.
    bool Sync();
    // Starts writing what was written so far to the storage device, without
    // waiting for it, so that the sync that makes the file durable later
    // finds little left to do; nothing where the system has no such call.
    void StartWriteBack();
    // Makes the data durable before the file is put into place, where each
    // file is flushed as it is committed (Windows); elsewhere it does
    // nothing, and SyncFile makes the file durable once it is in place.
    bool Commit();
    // Closes now; false when the data could not be written.
    bool Close();

private:
    friend std::unique_ptr<File> CreateTemporaryFileBeside(const std::wstring&, std::wstring*,
                                                           unsigned);
    friend bool CompleteStagedFile(const std::wstring&, const FileTimes&, unsigned, std::uint32_t);
    explicit File(std::intptr_t handle);
    std::intptr_t handle_;
};

// Gives the staged file at `path` (not a link's target) the times, the
// permission bits (on Windows, the read-only attribute they stand for) and the
// attributes of File::SetAttributes that it keeps in its place, and makes its
// data durable where File::Commit does: the last step before it takes its
// place.
bool CompleteStagedFile(const std::wstring& path, const FileTimes& times, unsigned mode_bits,
                        std::uint32_t attributes);

// Makes the file at `path` (not a link's target), put into place after
// File::Commit or CompleteStagedFile, durable: its data, times and permission
// bits reach the storage device. Nothing where File::Commit flushed it
// already (Windows).
bool SyncFile(const std::wstring& path);
// Makes the names that the folder at `path` (not a link's target) holds
// durable: the files renamed into it and the folders made in it. Nothing on
// Windows, whose file system logs renames in the order they were made: one
// that outlives a power cut keeps those made before it.
bool SyncFolder(const std::wstring& path);

// Waits until the file at `path`, whose write-back was started
// (File::StartWriteBack), is on the storage device, and has the device keep
// everything that reached it so far. Done now and then while files are
// written, it leaves little in the device's cache for the syncs that make
// them durable, which otherwise wait for all of it at once. Nothing where
// File::Commit flushes each file.
void FlushToStorage(const std::wstring& path);

// Removes the regular files in `folder` whose names begin with
// kTemporaryPrefix and that were last written before `before` (100-nanosecond
// units since 1601-01-01 UTC): what a run of the program that was ended
// without a chance to clean up left behind. Nothing else is touched.
void RemoveStaleTemporaryFiles(const std::wstring& folder, std::int64_t before);
// The same in `folder` and in every folder below it, and temporary folders
// (CreateTemporaryFolder) last changed before `before` go with the files they
// hold; symbolic links and other redirections are not followed. Ends early
// once `stop` is set.
void RemoveStaleTemporaryFilesBelow(const std::wstring& folder, std::int64_t before,
                                    const std::atomic<bool>& stop);

// A new empty folder in `folder` with a short unique name: kTemporaryPrefix
// and a few characters; its path goes into *path. False when none can be made.
bool CreateTemporaryFolder(const std::wstring& folder, std::wstring* path);
// Removes the files that the folder at `path` holds (links themselves, never
// what they lead to), then the folder; a folder that holds another folder
// stays. False when the folder is still there.
bool RemoveFolderWithFiles(const std::wstring& path);

// A new empty file beside `near` (same folder) with a short unique name:
// kTemporaryPrefix and a few characters, created for writing; its path
// goes into *path. The name does not grow with `near`'s, so a file whose name
// is as long as the system allows can still be replaced through it.
std::unique_ptr<File> CreateTemporaryFileBeside(const std::wstring& near, std::wstring* path,
                                                unsigned mode_bits = 0644);

}  // namespace platform
