#pragma once
// Unpacks every entry of a ZIP package into a folder, each entry's file put
// into place only as the rule of install/Verification.h allows.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/ZipEntry.h"
#include "base/WorkerThread.h"
#include "install/DurableFiles.h"
#include "install/InstallRecord.h"
#include "install/Staging.h"
#include "install/Verification.h"

class CPackageStream;
class DownloadSink;

// One package to unpack on the unpacking thread, and how that went.
struct ExtractionJob {
    std::string key;  // the manifest key of the package
    std::wstring archive;
    std::wstring folder;
    // The download of the archive, when it was kept after its check: nothing
    // else is unpacked.
    std::optional<VerifiedDownload> package;
    bool unpacked = false;  // Unzip put every file into place, and they were made durable
};

class CZipExtractor {
public:
    static CZipExtractor* GetInstance();
    // Stops a running unpacking, waits for its thread and destroys the instance.
    static void ReleaseInstance();

    CZipExtractor() = default;
    ~CZipExtractor();
    CZipExtractor(const CZipExtractor&) = delete;
    CZipExtractor& operator=(const CZipExtractor&) = delete;

    // Called on the unpacking thread with the job, its result filled in.
    using JobDone = std::function<void(std::unique_ptr<ExtractionJob>)>;
    // Runs Unzip of the job's package on a thread of its own, so that the
    // window goes on painting and taking input; once the package is unpacked,
    // deletes it, makes what was written durable and saves the record of
    // what is installed. Then hands the job to `done`. A job without a
    // package counts as not unpacked. False, with `done` never called, when
    // no thread can be started.
    bool BeginUnzip(std::unique_ptr<ExtractionJob> job, JobDone done);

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
    // reason is reported; the others are still written). Told to stop, it
    // ends before the next entry, or gives up the entry it decodes, and
    // returns false: every file is then either the old one or the new one.
    // *installed, when given, gets the files put into place, each with the
    // SHA-256 that its data was found to have, where the package gave one;
    // *placed, when given, gets them too, to be made durable: they may not
    // be yet.
    bool Unzip(const VerifiedDownload& package, const std::wstring& targetFolder,
               CPackageStream* stream = nullptr,
               std::vector<InstallRecord::Installed>* installed = nullptr,
               DurableFiles* placed = nullptr);

    // The description of the entry being worked on.
    ZipEntryInfo m_entry;

private:
    // Set when the instance goes away during an unpacking.
    std::atomic<bool> m_bStop{false};
    std::unique_ptr<CWorkerThread> m_pThread;
    // The stream of the package that downloads or unpacks.
    std::shared_ptr<CPackageStream> m_pStream;
};

// Whether the folder exists (as a folder).
bool FolderExists(const std::wstring& path);

// Creates every level of the folder path, outermost first. Only the creation
// of the last level decides the result, so an existing folder gives false.
bool CreateFolderPath(const std::wstring& path);
