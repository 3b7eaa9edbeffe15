#include "transfer/ZipExtractor.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/FileUtils.h"
#include "app/TextFormat.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "transfer/PackageStream.h"
#include "transfer/WorkerPool.h"
#include "transfer/ZipData.h"
#include "update/StatusChannel.h"
#include "update/UpdateManager.h"

namespace {

constexpr unsigned kExtendedTimeTag = 0x5455;  // "UT"
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600LL;
constexpr std::int64_t kUnitsPerSecond = 10000000;

// Parts of the external attributes of an entry made on a Unix host.
constexpr unsigned kHostUnix = 3;
constexpr std::uint32_t kUnixDirectoryBit = 0x40000000;
constexpr std::uint32_t kUnixOwnerWriteBit = 0x00800000;
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixTypeLink = 0120000;

constexpr unsigned kDefaultPermissions = 0644;
constexpr unsigned kReadOnlyPermissions = 0444;

std::unique_ptr<CZipExtractor> g_instance;

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Hosts whose external attributes are the DOS attribute byte.
bool HasDosAttributes(unsigned host) {
    return host == 0 || host == 7 || host == 11 || host == 14;
}

std::uint32_t Attributes(unsigned host, std::uint32_t external) {
    if (HasDosAttributes(host)) {
        return external & (kAttributeReadOnly | kAttributeHidden | kAttributeSystem |
                           kAttributeDirectory | kAttributeArchive);
    }
    std::uint32_t attributes = kAttributeArchive;
    if (external & kUnixDirectoryBit) {
        attributes |= kAttributeDirectory;
    }
    if (!(external & kUnixOwnerWriteBit)) {
        attributes |= kAttributeReadOnly;
    }
    return attributes;
}

unsigned Permissions(unsigned host, std::uint32_t external, std::uint32_t attributes) {
    const std::uint32_t mode = external >> 16;
    // Without setuid, setgid and sticky. A symbolic link's own bits mean
    // nothing (it is written as a plain file), and an entry without any bits
    // carries no mode at all.
    const unsigned bits = mode & 0777;
    if (host == kHostUnix && bits != 0 && (mode & kUnixTypeMask) != kUnixTypeLink) {
        return bits;
    }
    return (attributes & kAttributeReadOnly) ? kReadOnlyPermissions : kDefaultPermissions;
}

std::int64_t FromUnixSeconds(std::int64_t seconds) {
    return (seconds + kSecondsFrom1601To1970) * kUnitsPerSecond;
}

// A DOS date and time (local time) as a UTC time stamp.
std::int64_t FromDosTime(std::uint32_t dosDateTime) {
    const std::uint32_t date = dosDateTime >> 16;
    const std::uint32_t time = dosDateTime & 0xFFFF;
    std::tm local{};
    local.tm_year = static_cast<int>(80 + (date >> 9));
    local.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
    local.tm_mday = static_cast<int>(date & 0x1F);
    local.tm_hour = static_cast<int>(time >> 11);
    local.tm_min = static_cast<int>((time >> 5) & 0x3F);
    local.tm_sec = static_cast<int>(2 * (time & 0x1F));
    local.tm_isdst = -1;
    return FromUnixSeconds(static_cast<std::int64_t>(std::mktime(&local)));
}

// Takes the times that the first "UT" block of a local extra field carries.
void ApplyExtendedTimes(const std::vector<unsigned char>& extra, ZipEntryInfo& entry) {
    for (std::size_t block = 0; block + 5 <= extra.size();) {
        const std::size_t size = ReadLittleEndian(&extra[block + 2], 2);
        if (ReadLittleEndian(&extra[block], 2) == kExtendedTimeTag) {
            const std::size_t end = std::min(extra.size(), block + 4 + size);
            const unsigned flags = extra[block + 4];
            std::int64_t* const slots[] = {&entry.modificationTime, &entry.accessTime,
                                           &entry.creationTime};
            std::size_t at = block + 5;
            for (unsigned bit = 0; bit < 3; ++bit) {
                if (!(flags & (1u << bit))) {
                    continue;
                }
                if (at + 4 > end) {
                    break;
                }
                const auto seconds = static_cast<std::int32_t>(ReadLittleEndian(&extra[at], 4));
                *slots[bit] = FromUnixSeconds(seconds);
                at += 4;
            }
            return;
        }
        block += 4 + size;
    }
}

// minizip reads the archive directory through these callbacks, over the
// program's own files, so that the archive's path is opened as it is. It
// reads the directory a few bytes at a time, so the stream keeps windows of
// the file: a system call for each of those would cost more than the rest.
// It goes back and forth between the directory and the entries' local
// headers, so it keeps two: one stays on the directory while the other
// moves from header to header.
struct ArchiveStream {
    // The size of a window: as much as one system call reads at little more
    // cost than one byte.
    static constexpr std::size_t kWindowSize = 4096;

    struct Window {
        std::array<char, kWindowSize> bytes;
        std::uint64_t start = 0;  // the file offset of bytes[0]
        std::size_t size = 0;     // bytes that hold the file's

        bool Holds(std::uint64_t offset) const { return offset >= start && offset - start < size; }
    };

    std::unique_ptr<platform::File> file;
    std::uint64_t size = 0;
    std::uint64_t position = 0;  // where minizip reads next
    std::array<Window, 2> windows;
    std::size_t latest = 0;  // the window read from last
    bool failed = false;
};

voidpf OpenArchiveStream(voidpf, const void* path, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) {
        return nullptr;
    }
    auto file =
        platform::File::Open(*static_cast<const std::wstring*>(path), platform::File::Mode::Read);
    if (!file) {
        return nullptr;
    }
    const std::optional<std::uint64_t> size = file->Size();
    if (!size) {
        return nullptr;
    }
    // The directory and the entries' local headers are a few bytes each,
    // far apart (and with gaps between them in a package that unpacked while
    // it downloaded): reading ahead would only read what is never used.
    file->ExpectScatteredReads();
    auto stream = std::make_unique<ArchiveStream>();
    stream->file = std::move(file);
    stream->size = *size;
    // minizip holds the stream until it closes it.
    return stream.release();
}

uLong ReadArchiveStream(voidpf, voidpf stream, void* buffer, uLong size) {
    auto& archive = *static_cast<ArchiveStream*>(stream);
    auto* out = static_cast<char*>(buffer);
    uLong done = 0;
    // A damaged directory can send minizip past the end again and again;
    // there is nothing to read there.
    while (done < size && archive.position < archive.size) {
        const std::uint64_t at = archive.position;
        auto held = std::find_if(archive.windows.begin(), archive.windows.end(),
                                 [at](const ArchiveStream::Window& w) { return w.Holds(at); });
        if (held != archive.windows.end()) {
            const auto offset = static_cast<std::size_t>(at - held->start);
            const std::size_t n = std::min<std::size_t>(size - done, held->size - offset);
            std::memcpy(out + done, held->bytes.data() + offset, n);
            done += static_cast<uLong>(n);
            archive.position += n;
            archive.latest = static_cast<std::size_t>(held - archive.windows.begin());
            continue;
        }
        // minizip looks for the directory's end record backwards from the
        // file's end, each read overlapping the start of the one before: such
        // a read gets a window that ends where it does.
        const std::uint64_t end = at + (size - done);
        const std::uint64_t last = archive.windows[archive.latest].start;
        const bool backwards = at < last && end > last && end - at <= ArchiveStream::kWindowSize &&
                               end >= ArchiveStream::kWindowSize;
        const std::uint64_t start = backwards ? end - ArchiveStream::kWindowSize : at;
        // The window read from longer ago makes room.
        archive.latest = 1 - archive.latest;
        ArchiveStream::Window& window = archive.windows[archive.latest];
        const std::int64_t n =
            archive.file->ReadAt(window.bytes.data(), window.bytes.size(), start);
        window.start = start;
        window.size = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (!window.Holds(at)) {
            archive.failed = n < 0;
            break;
        }
    }
    return done;
}

uLong WriteArchiveStream(voidpf, voidpf, const void*, uLong) {
    return 0;
}

ZPOS64_T TellArchiveStream(voidpf, voidpf stream) {
    return static_cast<ArchiveStream*>(stream)->position;
}

long SeekArchiveStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto& archive = *static_cast<ArchiveStream*>(stream);
    std::uint64_t from = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        from = archive.position;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        from = archive.size;
    }
    archive.position = from + offset;
    return 0;
}

int CloseArchiveStream(voidpf, voidpf stream) {
    std::unique_ptr<ArchiveStream> closing(static_cast<ArchiveStream*>(stream));
    return closing->file->Close() ? 0 : -1;
}

int ArchiveStreamError(voidpf, voidpf stream) {
    return static_cast<ArchiveStream*>(stream)->failed ? 1 : 0;
}

// Opens the archive at `path` for minizip.
unzFile OpenArchive(const std::wstring& path) {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = OpenArchiveStream;
    functions.zread_file = ReadArchiveStream;
    functions.zwrite_file = WriteArchiveStream;
    functions.ztell64_file = TellArchiveStream;
    functions.zseek64_file = SeekArchiveStream;
    functions.zclose_file = CloseArchiveStream;
    functions.zerror_file = ArchiveStreamError;
    return unzOpen2_64(&path, &functions);
}

// minizip cannot open an archive without entries, whose end record starts
// the file.
bool IsArchiveWithoutEntries(const std::wstring& path) {
    constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
    constexpr std::size_t kEndRecordSize = 22;
    const auto file = platform::File::Open(path, platform::File::Mode::Read);
    unsigned char record[kEndRecordSize];
    if (!file || file->Read(record, kEndRecordSize) != static_cast<std::int64_t>(kEndRecordSize)) {
        return false;
    }
    const auto size = file->Size();
    return ReadLittleEndian(record, 4) == kEndRecordSignature &&
           ReadLittleEndian(record + 10, 2) == 0 &&
           size == kEndRecordSize + ReadLittleEndian(record + 20, 2);
}

// An entry's stored bytes in the archive file, which other threads may read
// at the same time.
class ArchiveData final : public StoredData {
public:
    ArchiveData(platform::File& archive, std::uint64_t offset)
        : m_archive(archive), m_offset(offset) {}

    std::int64_t Read(char* buffer, std::size_t size) override {
        const std::int64_t n = m_archive.ReadAt(buffer, size, m_offset);
        if (n > 0) {
            m_offset += static_cast<std::uint64_t>(n);
        }
        return n;
    }

private:
    platform::File& m_archive;
    std::uint64_t m_offset;
};

// Writes the entry's data into a new file at `path`. The data goes into a
// file of its own first, so that the file that stood there, read-only or
// not, is replaced only by a complete one.
int WriteFileEntry(const std::wstring& path, const ZipEntryInfo& entry, StoredData& data,
                   std::vector<char>& buffer, const std::atomic<bool>& stop) {
    std::wstring temporary;
    auto file = platform::CreateTemporaryFileBeside(path, &temporary, entry.permissions);
    if (!file) {
        return UNZ_ERRNO;
    }
    if (buffer.empty()) {
        buffer.resize(2 * kZipChunkSize);
    }
    int result = DecodeEntry(data, entry, buffer, *file, stop);
    if (result == UNZ_OK) {
        const bool stored =
            file->SetTimes({entry.accessTime, entry.modificationTime, entry.creationTime}) &&
            file->SetAttributes(entry.attributes) && file->Commit() && file->Close() &&
            platform::RenameReplacing(temporary, path);
        if (stored) {
            return UNZ_OK;
        }
        result = UNZ_ERRNO;
    }
    file.reset();
    platform::DeleteFile(temporary);
    return result;
}

// Waits for the jobs of a pool that outlives the extraction.
struct JobWaiter {
    WorkerPool& pool;
    ~JobWaiter() { pool.Wait(); }
};

// Removes what a package's stream staged once the extraction that takes it
// has ended.
struct StreamDiscarder {
    CPackageStream* stream;
    ~StreamDiscarder() {
        if (stream) {
            stream->Discard();
        }
    }
};

// Closes the open archive however the extraction ends.
struct ArchiveCloser {
    CZipExtractor& extractor;
    ~ArchiveCloser() {
        unzClose(extractor.m_hZip);
        extractor.m_hZip = nullptr;
    }
};

}  // namespace

CZipExtractor* CZipExtractor::GetInstance() {
    if (!g_instance) {
        g_instance = std::make_unique<CZipExtractor>();
    }
    return g_instance.get();
}

void CZipExtractor::ReleaseInstance() {
    g_instance.reset();
}

CZipExtractor::~CZipExtractor() {
    // The unpacking thread uses the record: it must end before the record does.
    m_bStop.store(true);
    if (m_pStream) {
        m_pStream->Stop();
    }
    m_pThread.reset();
}

std::shared_ptr<DownloadSink> CZipExtractor::BeginStream(const std::wstring& archivePath,
                                                         const std::wstring& targetFolder) {
    m_pStream = std::make_shared<CPackageStream>(archivePath, targetFolder);
    return m_pStream;
}

bool CZipExtractor::BeginUnzip(std::unique_ptr<ExtractionJob> job, platform::WindowHandle window) {
    // The thread of the last job has posted its result; it ends at once.
    m_pThread.reset();
    // What the package's download unpacked already is taken where the
    // directory confirms it; a stream of anything else is of no use.
    if (m_pStream && !m_pStream->Delivered(job->archive, job->folder)) {
        m_pStream.reset();
    }
    // The job travels to the thread and on to the window as a plain pointer,
    // the way the window's messages carry their payloads.
    ExtractionJob* const travelling = job.release();
    try {
        m_pThread = std::make_unique<CWorkerThread>([this, travelling, window, stream = m_pStream] {
            travelling->unpacked = Unzip(travelling->archive, travelling->folder, stream.get());
            // Deleting a package of gigabytes, and starting what was unpacked
            // on its way to the disk, take seconds: here they keep nobody
            // waiting, and the sync before the manifest is replaced has
            // little left to do.
            if (travelling->unpacked) {
                TryDeleteFile(travelling->archive);
                platform::SyncFileSystem(travelling->folder);
            }
            if (!platform::PostMessage(window, WM_EXTRACT_DONE, 0, travelling,
                                       [](void* p) { delete static_cast<ExtractionJob*>(p); })) {
                delete travelling;
            }
        });
    } catch (const std::system_error&) {
        delete travelling;
        return false;
    }
    return true;
}

bool CZipExtractor::Unzip(const std::wstring& archivePath, const std::wstring& targetFolder,
                          CPackageStream* stream) {
    // Whatever the stream staged and this extraction did not take goes, however
    // it ends.
    const StreamDiscarder discarder{stream};
    if (targetFolder.empty() || archivePath.empty()) {
        return false;
    }
    if (!platform::PathExists(archivePath)) {
        return false;
    }
    if (!FolderExists(targetFolder) && !CreateFolderPath(targetFolder)) {
        return false;
    }
    try {
        m_hZip = OpenArchive(archivePath);
        if (!m_hZip) {
            return IsArchiveWithoutEntries(archivePath);
        }
        const ArchiveCloser closer{*this};
        // The entries' data is read through a handle of its own.
        const auto archive = platform::File::Open(archivePath, platform::File::Mode::Read);
        if (!archive) {
            return false;
        }

        std::wstring base = targetFolder;
        if (!IsSeparator(base.back())) {
            base.push_back(platform::kPathSeparator);
        }
        unz_global_info64 info{};
        m_nLastResult = unzGetGlobalInfo64(m_hZip, &info);
        if (m_nLastResult != UNZ_OK) {
            return false;
        }
        if (!EntriesAreDisjoint(info.number_entry)) {
            return false;
        }
        // Every entry is tried; the package counts as unpacked only when each
        // one that should have been written was. This thread reads the
        // directory and makes the folders; the pool decodes and writes the
        // entries' files side by side, each of its threads with a buffer of
        // its own.
        std::atomic<bool> complete{true};
        std::vector<std::vector<char>> buffers;
        std::optional<WorkerPool> ownPool;
        WorkerPool& pool = stream ? stream->Pool() : ownPool.emplace();
        // The jobs use what is above: however this ends, they end first.
        const JobWaiter waiter{pool};
        buffers.resize(pool.Size());
        std::optional<std::wstring> madeFolders;
        for (ZPOS64_T i = 0; i < info.number_entry && !m_bStop.load(); ++i) {
            m_nLastResult = i == 0 ? unzGoToFirstFile(m_hZip) : unzGoToNextFile(m_hZip);
            // The directory ends early: no later entry can be reached.
            if (m_nLastResult != UNZ_OK) {
                complete = false;
                break;
            }
            m_nLastResult = DescribeEntry(static_cast<std::int32_t>(i));
            std::wstring path;
            if (m_nLastResult == UNZ_OK) {
                m_nLastResult =
                    PlaceEntry(base, m_entry.name, (m_entry.attributes & kAttributeDirectory) != 0,
                               &path, &madeFolders);
            }
            unzCloseCurrentFile(m_hZip);
            if (m_nLastResult != UNZ_OK) {
                complete = false;
            } else if (stream && TakeStaged(*stream, path, pool, complete)) {
                continue;
            } else if (!path.empty()) {
                pool.Submit([&, path, entry = m_entry](std::size_t worker) {
                    ArchiveData data(*archive, entry.dataOffset);
                    try {
                        if (WriteFileEntry(path, entry, data, buffers[worker], m_bStop) == UNZ_OK) {
                            return;
                        }
                    } catch (const std::bad_alloc&) {
                        // The entry is not written, as any other failure.
                    }
                    complete = false;
                });
            }
        }
        pool.Wait();
        return complete && !m_bStop.load();
    } catch (const std::bad_alloc&) {
        // Cut short: the archive was not fully extracted.
        return false;
    }
}

int CZipExtractor::DescribeEntry(std::int32_t index) {
    m_entry = ZipEntryInfo{};
    m_entry.index = index;
    unz_file_info64 info{};
    int result = unzGetCurrentFileInfo64(m_hZip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (result != UNZ_OK) {
        return result;
    }
    std::string storedName(info.size_filename, '\0');
    result = unzGetCurrentFileInfo64(m_hZip, &info, storedName.data(), storedName.size(), nullptr,
                                     0, nullptr, 0);
    if (result != UNZ_OK) {
        return result;
    }
    // Names are UTF-8, whatever the entry's flags say.
    const std::optional<std::wstring> name = DecodeName(storedName);
    if (!name) {
        return UNZ_BADZIPFILE;
    }
    m_entry.name = CleanEntryName(*name);
    const unsigned host = (info.version >> 8) & 0xFF;
    const auto external = static_cast<std::uint32_t>(info.external_fa);
    m_entry.attributes = Attributes(host, external);
    m_entry.permissions = Permissions(host, external, m_entry.attributes);
    m_entry.modificationTime = FromDosTime(static_cast<std::uint32_t>(info.dosDate));
    m_entry.accessTime = m_entry.modificationTime;
    m_entry.creationTime = m_entry.modificationTime;
    m_entry.compressedSize = info.compressed_size;
    m_entry.uncompressedSize = info.uncompressed_size;
    m_entry.method = static_cast<unsigned>(info.compression_method);
    m_entry.crc = static_cast<std::uint32_t>(info.crc);

    // No password is ever given, so an encrypted entry cannot be decoded.
    constexpr uLong kEncrypted = 0x1;
    if ((info.flag & kEncrypted) ||
        (m_entry.method != kMethodStored && m_entry.method != kMethodDeflated)) {
        return UNZ_BADZIPFILE;
    }
    // Opened as it is stored: this reads the local header, after which the
    // data begins; the extractor decodes the data itself.
    result = unzOpenCurrentFile2(m_hZip, nullptr, nullptr, 1);
    if (result != UNZ_OK) {
        return result;
    }
    m_entry.dataOffset = unzGetCurrentFileZStreamPos64(m_hZip);
    const int extraSize = unzGetLocalExtrafield(m_hZip, nullptr, 0);
    if (extraSize > 0) {
        std::vector<unsigned char> extra(static_cast<std::size_t>(extraSize));
        if (unzGetLocalExtrafield(m_hZip, extra.data(), static_cast<unsigned>(extra.size())) ==
            extraSize) {
            ApplyExtendedTimes(extra, m_entry);
        }
    }
    return UNZ_OK;
}

bool CZipExtractor::TakeStaged(CPackageStream& stream, const std::wstring& path, WorkerPool& pool,
                               std::atomic<bool>& complete) {
    std::optional<StagedEntry> staged = stream.Take(m_entry.dataOffset);
    if (!staged) {
        return false;
    }
    // The package's file does not hold the data that the stream took on: an
    // entry is written from its staged file or not at all. The staged bytes
    // are this entry's when the directory describes the same data (the name
    // in the local header only said where to stage them).
    const bool confirmed = !staged->temporary.empty() && staged->method == m_entry.method &&
                           staged->compressedSize == m_entry.compressedSize &&
                           staged->uncompressedSize == m_entry.uncompressedSize &&
                           staged->crc == m_entry.crc;
    if (!confirmed || path.empty()) {
        if (!staged->temporary.empty()) {
            platform::DeleteFile(staged->temporary);
        }
        // An entry that names folders only has no file to write.
        if (!path.empty()) {
            complete = false;
        }
        return true;
    }
    // The directory's attributes and the times of its entry's description
    // are the ones that count; then the staged file takes the entry's place.
    pool.Submit(
        [&complete, path, entry = m_entry, temporary = std::move(staged->temporary)](std::size_t) {
            const bool stored =
                platform::SetFileMetadata(
                    temporary, {entry.accessTime, entry.modificationTime, entry.creationTime},
                    entry.permissions, entry.attributes) &&
                platform::RenameReplacing(temporary, path);
            if (!stored) {
                platform::DeleteFile(temporary);
                complete = false;
            }
        });
    return true;
}

bool CZipExtractor::EntriesAreDisjoint(std::uint64_t count) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // where data begins and ends
    for (std::uint64_t i = 0; i < count; ++i) {
        if ((i == 0 ? unzGoToFirstFile(m_hZip) : unzGoToNextFile(m_hZip)) != UNZ_OK) {
            break;
        }
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(m_hZip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
            unzOpenCurrentFile2(m_hZip, nullptr, nullptr, 1) != UNZ_OK) {
            continue;  // such an entry is never decoded
        }
        const std::uint64_t begin = unzGetCurrentFileZStreamPos64(m_hZip);
        unzCloseCurrentFile(m_hZip);
        const std::uint64_t size =
            std::min<std::uint64_t>(info.compressed_size, UINT64_MAX - begin);
        spans.emplace_back(begin, begin + size);
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first < spans[i - 1].second) {
            return false;
        }
    }
    return true;
}

bool FolderExists(const std::wstring& path) {
    return platform::IsDirectory(path);
}

bool CreateFolderPath(const std::wstring& path) {
    std::wstring full = path;
    if (full.empty() || full.back() != platform::kPathSeparator) {
        full.push_back(platform::kPathSeparator);
    }
    bool created = false;
    for (std::size_t i = 0; i < full.size(); ++i) {
        if (full[i] == platform::kPathSeparator) {
            created = platform::CreateDirectory(full.substr(0, i));
        }
    }
    return created;
}

std::wstring CleanEntryName(std::wstring name) {
    for (;;) {
        const std::wstring before = name;
        if (name.size() >= 2 && name[1] == L':') {
            name.erase(0, 2);
        }
        if (!name.empty() && IsSeparator(name[0])) {
            name.erase(0, 1);
        }
        if (name.size() >= 3 && name[0] == L'.' && name[1] == L'.' && IsSeparator(name[2])) {
            name.erase(0, 3);
        }
        for (const std::wstring_view parent : {L"\\..\\", L"\\../", L"/../", L"/..\\"}) {
            const auto at = name.find(parent);
            if (at != std::wstring::npos) {
                name.erase(0, at + parent.size());
                break;
            }
        }
        if (name == before) {
            return name;
        }
    }
}

void CUpdateManager::ExtractPackage(const std::string& key) {
    const ConfigEntry* entry = FindEntry(key, m_localEntries);
    if (entry == nullptr) {
        ContinueAfter(key);
        return;
    }
    auto job = std::make_unique<ExtractionJob>();
    job->key = key;
    job->archive = MakeModulePath(platform::Widen(entry->tempFile));
    job->folder = GetModuleDirectory();
    ExtractionJob failed = *job;
    if (!CZipExtractor::GetInstance()->BeginUnzip(std::move(job), m_hNotifyWnd)) {
        FinishExtraction(failed);
    }
}

void CUpdateManager::FinishExtraction(const ExtractionJob& job) {
    if (!job.unpacked) {
        m_bExtractFailed = true;
        PostStatusText(m_hNotifyWnd, FormatText(L"解压失败, 源路径%s, \r\n目标路径%s",
                                                {job.archive, job.folder}));
    }
    ContinueAfter(job.key);
}
