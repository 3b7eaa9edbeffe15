#include "transfer/ZipExtractor.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/FileUtils.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "platform/local_time.h"
#include "platform/module.h"
#include "transfer/PackageStream.h"
#include "transfer/WorkerPool.h"
#include "transfer/ZipData.h"
#include "transfer/ZipReader.h"
#include "update/StatusChannel.h"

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
    return FromUnixSeconds(platform::LocalTimeToUnix(local));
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

// Says why an entry of `archive` was not unpacked, for the publisher.
void ReportEntry(const std::wstring& archive, const std::wstring& entry,
                 const std::string& reason) {
    std::fprintf(stderr, "%s: \"%s\" of %s was not unpacked: %s\n",
                 platform::Narrow(platform::ApplicationName()).c_str(),
                 platform::ToUtf8(entry).c_str(), platform::Narrow(archive).c_str(),
                 reason.c_str());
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
                                                         const std::wstring& targetFolder,
                                                         std::optional<std::uint64_t> unpacked,
                                                         DataCheck check) {
    // The last unpacking has posted its result and ends at once; its stream
    // and the stream's threads go before the next stream makes its own.
    m_pThread.reset();
    m_pStream.reset();
    auto stream = std::make_shared<CPackageStream>(archivePath, targetFolder, unpacked, check);
    if (!stream->CanDecode()) {
        return nullptr;
    }
    m_pStream = stream;
    return stream;
}

bool CZipExtractor::BeginUnzip(std::unique_ptr<ExtractionJob> job, platform::WindowHandle window) {
    // The thread of the last job has posted its result; it ends at once.
    m_pThread.reset();
    // What the package's download unpacked already is taken where the
    // directory confirms it; a stream of anything else is of no use.
    if (m_pStream && (!job->package || !m_pStream->Delivered(*job->package, job->folder))) {
        m_pStream.reset();
    }
    // The job travels to the thread and on to the window as a plain pointer,
    // the way the window's messages carry their payloads.
    ExtractionJob* const travelling = job.release();
    try {
        m_pThread = std::make_unique<CWorkerThread>([this, travelling, window, stream = m_pStream] {
            travelling->unpacked = travelling->package &&
                                   Unzip(*travelling->package, travelling->folder, stream.get());
            // Deleting a package of gigabytes, and starting what was unpacked
            // on its way to the disk, take seconds: here they keep nobody
            // waiting, and the sync before the manifest is replaced has
            // little left to do.
            if (travelling->unpacked) {
                TryDeleteFile(travelling->archive);
                // The record learns only files that have reached the disk.
                if (platform::SyncFileSystem(travelling->folder)) {
                    InstallRecord::Replace(travelling->folder, travelling->key, m_installed);
                }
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

bool CZipExtractor::Unzip(const VerifiedDownload& package, const std::wstring& targetFolder,
                          CPackageStream* stream) {
    // Whatever the stream staged and this extraction did not take goes, however
    // it ends.
    const StreamDiscarder discarder{stream};
    const std::wstring& archivePath = package.Path();
    if (targetFolder.empty() || archivePath.empty()) {
        return false;
    }
    if (!platform::PathExists(archivePath)) {
        return false;
    }
    if (!FolderExists(targetFolder) && !CreateFolderPath(targetFolder)) {
        return false;
    }
    // Only the stream of this very download staged its entries.
    if (stream && !stream->Delivered(package, targetFolder)) {
        stream = nullptr;
    }
    try {
        // The directory and the local headers are read through one handle,
        // the entries' data through another.
        const auto headers = platform::File::Open(archivePath, platform::File::Mode::Read);
        const auto archive = platform::File::Open(archivePath, platform::File::Mode::Read);
        const std::optional<std::uint64_t> size = headers ? headers->Size() : std::nullopt;
        if (!archive || !size) {
            return false;
        }
        // The directory is read at once; the local headers are a few bytes
        // each, far apart (and with gaps between them in a package that
        // unpacked while it downloaded): reading ahead would only read what
        // is never used.
        headers->ExpectScatteredReads();
        FileSource source(*headers);
        std::string error;
        const std::optional<ZipDirectory> directory = ReadZipDirectory(source, *size, &error);
        if (!directory) {
            m_nLastResult = kZipBadArchive;
            std::fprintf(stderr, "%s: %s cannot be unpacked: %s\n",
                         platform::Narrow(platform::ApplicationName()).c_str(),
                         platform::Narrow(archivePath).c_str(), error.c_str());
            return false;
        }
        // What is decoded here waits there until it is confirmed.
        StagingFolder staging(targetFolder);
        if (!staging.Made()) {
            return false;
        }

        std::wstring base = targetFolder;
        if (!IsSeparator(base.back())) {
            base.push_back(platform::kPathSeparator);
        }
        // Every entry is tried; the package counts as unpacked only when each
        // one that should have been written was. This thread reads the
        // directory and makes the folders; the pool decodes the entries'
        // files side by side, each of its threads with a buffer of its own,
        // and puts them into place.
        std::atomic<bool> complete{true};
        const auto fail = [&](const std::wstring& name, const std::string& reason) {
            // An entry given up because the launcher closes is no fault of the package.
            if (!m_bStop.load()) {
                ReportEntry(archivePath, name, reason);
            }
            complete = false;
        };
        std::vector<std::vector<char>> buffers;
        m_installed.clear();
        std::mutex installedLock;
        std::optional<WorkerPool> ownPool;
        WorkerPool& pool = stream ? stream->Pool() : ownPool.emplace();
        // The jobs use what is above: however this ends, they end first.
        const JobWaiter waiter{pool};
        buffers.resize(pool.Size());
        std::optional<std::wstring> madeFolders;
        for (std::size_t i = 0; i < directory->entries.size() && !m_bStop.load(); ++i) {
            const ZipDirectoryEntry& record = directory->entries[i];
            // The package's file does not hold the data that the stream took
            // on: such an entry is written from its staged file or not at all.
            std::optional<StagedFile> staged =
                stream ? stream->Take(record.localHeaderOffset) : std::nullopt;
            m_nLastResult = DescribeEntry(source, record, static_cast<std::int32_t>(i), &error);
            std::wstring path;
            if (m_nLastResult == kZipOk &&
                !MakeEntryFolders(package, base, m_entry.name,
                                  (m_entry.attributes & kAttributeDirectory) != 0, &path,
                                  &madeFolders, &error)) {
                m_nLastResult = kZipBadName;
            }
            if (m_nLastResult != kZipOk) {
                fail(m_entry.name.empty() ? platform::FromUtf8(record.name) : m_entry.name, error);
                continue;
            }
            // An entry that names folders only has no file to write.
            if (path.empty()) {
                continue;
            }
            // The entry's SHA-256, where the package's digest vouches for it,
            // is what its data is checked against.
            const DataCheck check =
                package.MatchedDigest() && m_entry.sha256 ? DataCheck::Sha256 : DataCheck::Crc;
            pool.Submit([&, path, check, entry = m_entry,
                         staged = std::move(staged)](std::size_t worker) {
                std::optional<StagedFile> file = staged;
                try {
                    if (!file) {
                        ArchiveData data(*archive, entry.dataOffset);
                        file = StageEntry(staging, entry, data, buffers[worker], m_bStop, check);
                    }
                } catch (const std::bad_alloc&) {
                    // Not written, as any other failure.
                }
                if (!file) {
                    fail(entry.name, "its data could not be decoded or written");
                    return;
                }
                std::optional<ConfirmedEntry> confirmed =
                    ConfirmEntry(package, entry, path, std::move(*file));
                const std::optional<Sha256Digest> sha256 =
                    confirmed ? confirmed->Digest() : std::nullopt;
                if (!confirmed) {
                    fail(entry.name, "what arrived for it is not what the directory describes");
                } else if (!CommitEntry(std::move(*confirmed))) {
                    fail(entry.name, "it cannot replace the file at its place");
                } else if (const auto stamp = platform::StampOf(path)) {
                    const std::lock_guard<std::mutex> lock(installedLock);
                    m_installed.push_back({RecordName(entry.name), *stamp, sha256});
                }
            });
        }
        pool.Wait();
        return complete && !m_bStop.load();
    } catch (const std::bad_alloc&) {
        // Cut short: the archive was not fully extracted.
        return false;
    }
}

int CZipExtractor::DescribeEntry(ByteSource& archive, const ZipDirectoryEntry& record,
                                 std::int32_t index, std::string* error) {
    if (!DescribeDirectoryEntry(record, index, &m_entry, error)) {
        return kZipBadArchive;
    }
    const std::optional<ZipLocalEntry> local = ReadLocalHeader(archive, record, error);
    if (!local || !CheckDataDescriptor(archive, record, local->dataOffset, error)) {
        return kZipBadArchive;
    }
    m_entry.dataOffset = local->dataOffset;
    ApplyExtendedTimes(local->extra, m_entry);
    return kZipOk;
}

bool DescribeDirectoryEntry(const ZipDirectoryEntry& record, std::int32_t index,
                            ZipEntryInfo* entry, std::string* error) {
    *entry = ZipEntryInfo{};
    entry->index = index;
    // Names are UTF-8, whatever the entry's flags say.
    const std::optional<std::wstring> name = DecodeName(record.name);
    if (!name) {
        *error = "its name is not UTF-8";
        return false;
    }
    entry->name = CleanEntryName(*name);
    const unsigned host = record.versionMadeBy >> 8;
    entry->attributes = Attributes(host, record.externalAttributes);
    entry->permissions = Permissions(host, record.externalAttributes, entry->attributes);
    entry->modificationTime = FromDosTime(record.dosDateTime);
    entry->accessTime = entry->modificationTime;
    entry->creationTime = entry->modificationTime;
    entry->compressedSize = record.compressedSize;
    entry->uncompressedSize = record.uncompressedSize;
    entry->method = record.method;
    entry->crc = record.crc;
    entry->sha256 = EntryDigest(record);
    entry->localHeaderOffset = record.localHeaderOffset;

    // No password is ever given, so an encrypted entry cannot be decoded.
    if (record.flags & kZipFlagEncrypted) {
        *error = "it is encrypted";
        return false;
    }
    if (entry->method != kMethodStored && entry->method != kMethodDeflated) {
        *error = "it is compressed with method " + std::to_string(entry->method) +
                 ", neither stored nor deflated";
        return false;
    }
    return true;
}

void ApplyExtendedTimes(std::span<const unsigned char> extra, ZipEntryInfo& entry) {
    const auto block = FindExtraBlock(extra, kExtendedTimeTag);
    if (!block || block->empty()) {
        return;
    }
    const unsigned flags = block->front();
    std::int64_t* const slots[] = {&entry.modificationTime, &entry.accessTime, &entry.creationTime};
    std::size_t at = 1;
    for (unsigned bit = 0; bit < 3; ++bit) {
        if (!(flags & (1u << bit))) {
            continue;
        }
        if (at + 4 > block->size()) {
            break;
        }
        const auto seconds = static_cast<std::int32_t>(ReadLittleEndian(&(*block)[at], 4));
        *slots[bit] = FromUnixSeconds(seconds);
        at += 4;
    }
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
