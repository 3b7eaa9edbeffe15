#include "transfer/ZipExtractor.h"

#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "archive/ZipDecoder.h"
#include "archive/ZipReader.h"
#include "base/FileUtils.h"
#include "base/Report.h"
#include "base/WorkerPool.h"
#include "install/PackageStream.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"

namespace {

std::unique_ptr<CZipExtractor> g_instance;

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

// One unpacking of a verified package, step by step. This thread reads the
// directory and makes the folders; the pool decodes the entries' files side
// by side, each of its threads with a buffer of its own, and puts them into
// place. Every entry is tried; the package counts as unpacked only when each
// one that should have been written was.
class Unzipping {
public:
    Unzipping(const VerifiedDownload& package, const std::wstring& folder, CPackageStream* stream,
              const std::atomic<bool>& stop)
        : placed(folder),
          m_package(package),
          m_stream(stream),
          m_stop(stop),
          m_pool(stream ? stream->Pool() : m_ownPool.emplace()),
          m_buffers(m_pool.Size()) {}
    // The jobs use what is here: however this ends, they end first.
    ~Unzipping() { m_pool.Wait(); }

    // Opens the archive and reads its directory; false when that fails.
    bool Open();
    // Writes each entry below `base` (the target folder and a separator),
    // describing it into `entry` first.
    void UnpackEntries(const std::wstring& base, const std::wstring& stagingFolder,
                       ZipEntryInfo& entry);
    // Waits for the files being decoded: whether every entry that should
    // have been written was.
    bool Finish();

    std::vector<InstallRecord::Installed> installed;
    DurableFiles placed;

private:
    bool Describe(const ZipDirectoryEntry& header, std::int32_t index, ZipEntryInfo* entry,
                  Error* error);
    void Install(const ZipEntryInfo& entry, const std::wstring& path, DataCheck check,
                 std::optional<StagedFile> staged, std::size_t worker);
    void Refuse(const std::wstring& name, const std::string& reason);

    const VerifiedDownload& m_package;
    CPackageStream* const m_stream;
    const std::atomic<bool>& m_stop;
    std::optional<WorkerPool> m_ownPool;
    WorkerPool& m_pool;
    std::vector<std::vector<char>> m_buffers;  // each pool thread's
    // The directory and the local headers are read through one handle, the
    // entries' data through another.
    std::unique_ptr<platform::File> m_headers;
    std::unique_ptr<platform::File> m_archive;
    std::optional<FileSource> m_source;
    std::optional<ZipDirectory> m_directory;
    std::unique_ptr<StagingFolder> m_staging;
    std::atomic<bool> m_bComplete{true};
    std::mutex m_installedLock;
};

bool Unzipping::Open() {
    const std::wstring& path = m_package.Path();
    m_headers = platform::File::Open(path, platform::File::Mode::Read);
    m_archive = platform::File::Open(path, platform::File::Mode::Read);
    const std::optional<std::uint64_t> size = m_headers ? m_headers->Size() : std::nullopt;
    if (!m_archive || !size) {
        return false;
    }
    // The directory is read at once; the local headers are a few bytes each,
    // far apart (and with gaps between them in a package that unpacked while
    // it downloaded): reading ahead would only read what is never used.
    m_headers->ExpectScatteredReads();
    m_source.emplace(*m_headers);
    Error error;
    m_directory = ReadZipDirectory(*m_source, *size, &error);
    if (!m_directory) {
        Report(platform::Narrow(path) + " cannot be unpacked", error);
    }
    return m_directory.has_value();
}

void Unzipping::UnpackEntries(const std::wstring& base, const std::wstring& stagingFolder,
                              ZipEntryInfo& entry) {
    // What is decoded here waits there until it is confirmed.
    m_staging = std::make_unique<StagingFolder>(stagingFolder);
    if (!m_staging->Made()) {
        m_bComplete = false;
        return;
    }
    std::optional<std::wstring> madeFolders;
    for (std::size_t i = 0; i < m_directory->entries.size() && !m_stop.load(); ++i) {
        const ZipDirectoryEntry& header = m_directory->entries[i];
        // The package's file does not hold the data that the stream took on:
        // such an entry is written from its staged file or not at all.
        std::optional<StagedFile> staged =
            m_stream ? m_stream->Take(header.localHeaderOffset) : std::nullopt;
        Error error;
        std::wstring path;
        if (!Describe(header, static_cast<std::int32_t>(i), &entry, &error) ||
            !MakeEntryFolders(m_package, base, entry.name, entry.IsFolder(), &path, &madeFolders,
                              &error)) {
            Refuse(entry.name.empty() ? platform::FromUtf8(header.name) : entry.name,
                   error.message);
            continue;
        }
        // An entry that names folders only has no file to write.
        if (path.empty()) {
            continue;
        }
        // The entry's SHA-256, where the package's digest stands behind it,
        // is what its data is checked against.
        const DataCheck check =
            m_package.MatchedDigest() && entry.sha256 ? DataCheck::Sha256 : DataCheck::Crc;
        m_pool.Submit([this, path, check, described = entry, staged = std::move(staged)](
                          std::size_t worker) { Install(described, path, check, staged, worker); });
    }
}

bool Unzipping::Describe(const ZipDirectoryEntry& header, std::int32_t index, ZipEntryInfo* entry,
                         Error* error) {
    if (!DescribeDirectoryEntry(header, index, entry, error)) {
        return false;
    }
    const std::optional<ZipLocalEntry> local = ReadLocalHeader(*m_source, header, error);
    if (!local || !CheckDataDescriptor(*m_source, header, local->dataOffset, error)) {
        return false;
    }
    entry->dataOffset = local->dataOffset;
    ApplyExtendedTimes(local->extra, *entry);
    return true;
}

// A pool thread: decodes the entry's file (unless the stream did), has it
// confirmed and commits it.
void Unzipping::Install(const ZipEntryInfo& entry, const std::wstring& path, DataCheck check,
                        std::optional<StagedFile> staged, std::size_t worker) {
    try {
        if (!staged) {
            ArchiveData data(*m_archive, entry.dataOffset);
            staged = StageEntry(*m_staging, entry, data, m_buffers[worker], m_stop, check);
        }
    } catch (const std::bad_alloc&) {
        // Not written, as any other failure.
    }
    if (!staged) {
        Refuse(entry.name, "its data could not be decoded or written");
        return;
    }
    std::optional<ConfirmedEntry> confirmed =
        ConfirmEntry(m_package, entry, path, std::move(*staged));
    if (!confirmed) {
        Refuse(entry.name, "what arrived for it is not what the directory describes");
        return;
    }
    const std::optional<Sha256Digest> sha256 = confirmed->Digest();
    if (!CommitEntry(std::move(*confirmed))) {
        Refuse(entry.name, "it cannot replace the file at its place");
        return;
    }
    const std::optional<platform::FileStamp> stamp = platform::StampOf(path);
    const std::lock_guard<std::mutex> lock(m_installedLock);
    placed.Add(path);
    if (stamp) {
        installed.push_back({RecordName(entry.name), *stamp, sha256});
    }
}

void Unzipping::Refuse(const std::wstring& name, const std::string& reason) {
    // An entry given up because the launcher closes is no fault of the package.
    if (!m_stop.load()) {
        Report("\"" + platform::ToUtf8(name) + "\" of " + platform::Narrow(m_package.Path()) +
               " was not unpacked: " + reason);
    }
    m_bComplete = false;
}

bool Unzipping::Finish() {
    m_pool.Wait();
    return m_bComplete.load() && !m_stop.load();
}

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
    // The unpacking thread uses the instance: it must end before the instance does.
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
    // The last unpacking has handed on its result and ends at once; its
    // stream and the stream's threads go before the next stream makes its
    // own.
    m_pThread.reset();
    m_pStream.reset();
    auto stream = std::make_shared<CPackageStream>(archivePath, targetFolder, unpacked, check);
    if (!stream->CanDecode()) {
        return nullptr;
    }
    m_pStream = stream;
    return stream;
}

bool CZipExtractor::BeginUnzip(std::unique_ptr<ExtractionJob> job, JobDone done) {
    // The thread of the last job has handed on its result; it ends at once.
    m_pThread.reset();
    // What the package's download unpacked already is taken where the
    // directory confirms it; a stream of anything else is of no use.
    if (m_pStream && (!job->package || !m_pStream->Delivered(*job->package, job->folder))) {
        m_pStream.reset();
    }
    // Shared with the thread, which may not start: then the job stays here.
    auto shared = std::make_shared<std::unique_ptr<ExtractionJob>>(std::move(job));
    try {
        m_pThread = std::make_unique<CWorkerThread>([this, shared, done = std::move(done),
                                                     stream = m_pStream] {
            ExtractionJob& job = **shared;
            std::vector<InstallRecord::Installed> installed;
            DurableFiles placed(job.folder);
            job.unpacked =
                job.package && Unzip(*job.package, job.folder, stream.get(), &installed, &placed);
            // Deleting a package of gigabytes takes seconds, and what was
            // unpacked must reach the disk: here neither keeps anybody
            // waiting. The package goes first, so that nothing of it is
            // written only to be deleted.
            if (job.unpacked) {
                TryDeleteFile(job.archive);
                // Neither the record nor the manifest may name a file that
                // a power cut could take back.
                Error error;
                job.unpacked = placed.MakeDurable(&error);
                if (job.unpacked) {
                    InstallRecord::Replace(job.folder, job.key, installed);
                } else {
                    Report(platform::Narrow(job.archive) + " was not installed", error);
                }
            }
            done(std::move(*shared));
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool CZipExtractor::Unzip(const VerifiedDownload& package, const std::wstring& targetFolder,
                          CPackageStream* stream, std::vector<InstallRecord::Installed>* installed,
                          DurableFiles* placed) {
    // Whatever the stream staged and this extraction did not take goes,
    // however it ends.
    const StreamDiscarder discarder{stream};
    const std::wstring& archivePath = package.Path();
    if (targetFolder.empty() || archivePath.empty() || !platform::PathExists(archivePath)) {
        return false;
    }
    if (!FolderExists(targetFolder) && !CreateFolderPath(targetFolder)) {
        return false;
    }
    // Only the stream of this very download staged its entries.
    if (stream && !stream->Delivered(package, targetFolder)) {
        stream = nullptr;
    }
    std::wstring base = targetFolder;
    if (base.back() != L'\\' && base.back() != L'/') {
        base.push_back(platform::kPathSeparator);
    }
    try {
        Unzipping unzipping(package, targetFolder, stream, m_bStop);
        if (!unzipping.Open()) {
            return false;
        }
        unzipping.UnpackEntries(base, targetFolder, m_entry);
        const bool complete = unzipping.Finish();
        if (installed) {
            *installed = std::move(unzipping.installed);
        }
        if (placed) {
            *placed = unzipping.placed.Take();
        }
        return complete;
    } catch (const std::bad_alloc&) {
        // Cut short: the archive was not fully extracted.
        return false;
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
