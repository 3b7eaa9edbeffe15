#pragma once
// Unpacks every entry of a ZIP archive into a folder.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/filesystem.h"
#include "platform/window.h"
#include "transfer/InstallRecord.h"
#include "transfer/Verification.h"
#include "transfer/WorkerThread.h"

class ByteSource;
class CPackageStream;
class DownloadSink;
class WorkerPool;
struct ZipDirectoryEntry;

// File attribute bits of an entry, as the archive's host describes them.
inline constexpr std::uint32_t kAttributeReadOnly = 0x01;
inline constexpr std::uint32_t kAttributeHidden = 0x02;
inline constexpr std::uint32_t kAttributeSystem = 0x04;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeArchive = 0x20;

struct ZipEntryInfo {
    std::int32_t index = 0;  // position in the central directory
    std::wstring name;       // after CleanEntryName
    std::uint32_t attributes = 0;
    // 100-nanosecond units since 1601-01-01 UTC.
    std::int64_t accessTime = 0;
    std::int64_t creationTime = 0;
    std::int64_t modificationTime = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    // How the data is stored (0 as it is, 8 deflated), where in the archive
    // its local header and the data begin, and the checksum of the decoded
    // data.
    unsigned method = 0;
    std::uint64_t localHeaderOffset = 0;
    std::uint64_t dataOffset = 0;
    std::uint32_t crc = 0;
    // The SHA-256 of the decoded data, as the directory header gives it.
    std::optional<Sha256Digest> sha256;
    // Permission bits a new file gets on systems that have them.
    unsigned permissions = 0;
};

// One package to unpack on the unpacking thread, and how that went.
struct ExtractionJob {
    std::string key;  // the manifest key of the package
    std::wstring archive;
    std::wstring folder;
    // The download of the archive, when it was kept after its check: nothing
    // else is unpacked.
    std::optional<VerifiedDownload> package;
    bool unpacked = false;  // what Unzip returned
};

class CZipExtractor {
public:
    static CZipExtractor* GetInstance();
    // Stops a running unpacking, waits for its thread and destroys the record.
    static void ReleaseInstance();

    CZipExtractor() = default;
    ~CZipExtractor();
    CZipExtractor(const CZipExtractor&) = delete;
    CZipExtractor& operator=(const CZipExtractor&) = delete;

    // Runs Unzip of the job's package on a thread of its own, so that the
    // window goes on painting and taking input; once the package is unpacked,
    // deletes it and starts what was written on its way to the disk. Then
    // posts WM_EXTRACT_DONE with the job, its result filled in, to `window`.
    // A job without a package counts as not unpacked. False, with nothing
    // posted, when no thread can be started.
    bool BeginUnzip(std::unique_ptr<ExtractionJob> job, platform::WindowHandle window);

    // A stream that unpacks the package downloading to `archivePath` while it
    // arrives, for the download to feed; the Unzip of that package into
    // `targetFolder` that BeginUnzip runs then takes what it unpacked.
    // `unpacked` is what the manifest says the package unpacks to; `check`
    // how the entries' data is checked as it decodes (DataCheck::Both for a
    // package with a digest to match, whose directory may give each entry's
    // SHA-256). The earlier stream, and the unpacking that used it, go first.
    // None when nothing could be decoded while the package arrives: it is
    // then left whole to Unzip.
    std::shared_ptr<DownloadSink> BeginStream(const std::wstring& archivePath,
                                              const std::wstring& targetFolder,
                                              std::optional<std::uint64_t> unpacked,
                                              DataCheck check = DataCheck::Crc);

    // Writes every entry of the verified `package` into the target folder (a
    // full path). With the package's `stream`, each entry that the stream
    // decoded and the directory confirms is moved into place as it is; the
    // entries whose data the stream did not take on are decoded here. False
    // when the archive cannot be read, its directory does not hold together
    // (ReadZipDirectory), the folder cannot be made, or any entry that should
    // have been written was not (that entry keeps the old file, and the
    // reason goes to standard error; the others are still written). Told to
    // stop, it ends before the next entry, or gives up the entry it decodes,
    // and returns false: every file is then either the old one or the new
    // one.
    bool Unzip(const VerifiedDownload& package, const std::wstring& targetFolder,
               CPackageStream* stream = nullptr);

    // Result of the last archive operation, 0 for success.
    int m_nLastResult = 0;
    ZipEntryInfo m_entry;
    // The files that the last Unzip put into place, each with the SHA-256
    // that its data was found to have, when the package gave one.
    std::vector<InstallRecord::Installed> m_installed;

private:
    // Reads the description of the archive's entry `record`, the `index`th
    // of its directory, into m_entry, and finds its data; the reason in
    // *error when that fails.
    int DescribeEntry(ByteSource& archive, const ZipDirectoryEntry& record, std::int32_t index,
                      std::string* error);
    // Set when the record goes away during an unpacking.
    std::atomic<bool> m_bStop{false};
    std::unique_ptr<CWorkerThread> m_pThread;
    // The stream of the package that downloads or unpacks.
    std::shared_ptr<CPackageStream> m_pStream;
};

// Describes the `index`th entry of an archive's directory, `record`, as the
// directory alone tells it: its name after CleanEntryName, attributes,
// permissions, sizes, method, CRC and where its local header lies, with the
// DOS time in all three times. False, with the reason in *error, when its
// name is not UTF-8 or its data cannot be decoded here (encrypted, or
// neither stored nor deflated).
bool DescribeDirectoryEntry(const ZipDirectoryEntry& record, std::int32_t index,
                            ZipEntryInfo* entry, std::string* error);

// Takes the times that the "UT" block of an extra field carries, the local
// one or the directory's, into `entry`.
void ApplyExtendedTimes(std::span<const unsigned char> extra, ZipEntryInfo& entry);

// Whether the folder exists (as a folder).
bool FolderExists(const std::wstring& path);

// Creates every level of the folder path, outermost first. Only the creation
// of the last level decides the result, so an existing folder gives false.
bool CreateFolderPath(const std::wstring& path);

// Strips what could lead an entry name out of the folder it is unpacked into
// (drive prefixes, leading separators, "..") until nothing changes. Both the
// backslash and the slash separate folders.
std::wstring CleanEntryName(std::wstring name);
