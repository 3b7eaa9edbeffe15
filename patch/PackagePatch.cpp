#include "patch/PackagePatch.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "archive/ZipEntry.h"
#include "base/DriveRoom.h"
#include "base/Report.h"
#include "base/WorkerPool.h"
#include "install/InstallRecord.h"
#include "install/ResumeStore.h"
#include "net/ConcurrentFetch.h"
#include "patch/ChunkedPatch.h"
#include "patch/InstalledFiles.h"
#include "patch/PatchRun.h"
#include "patch/RecordKeeper.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whether the publisher's tool gave every file of the directory its digest;
// only folders have none.
bool EveryFileHasItsDigest(const ZipDirectory& directory) {
    return std::all_of(directory.entries.begin(), directory.entries.end(),
                       [](const ZipDirectoryEntry& entry) {
                           return EntryDigest(entry) || entry.name.ends_with('/');
                       });
}

}  // namespace

CPackagePatch::Outcome CPackagePatch::Fail(Error error) {
    m_failure = std::move(error);
    if (!m_failure.message.empty()) {
        Report(platform::ToUtf8(m_terms.url) + " cannot be patched", m_failure);
    }
    return Outcome::Failed;
}

CPackagePatch::Outcome CPackagePatch::Run(platform::HttpClient& client,
                                          platform::HttpReceiver& whole, PatchProgress& progress,
                                          const std::atomic<bool>& stop) {
    const bool every = m_terms.scope == PatchScope::Every;
    if (m_terms.package.size < kZipEndSize || (!m_terms.directory && !every)) {
        return Outcome::Unpatchable;
    }
    RemoteFile remote(client, m_terms.url, m_terms.package.size, stop, m_terms.minimumRate);
    std::optional<VerifiedDirectory> directory;
    if (const std::optional<Outcome> ended =
            FetchDirectory(remote, whole, progress, stop, &directory)) {
        return *ended;
    }
    if (!EveryFileHasItsDigest(directory->Directory())) {
        return every ? CompareByCrc(directory->Directory(), progress, stop) : Outcome::Unpatchable;
    }
    return PatchFiles(client, remote, *directory, progress, stop);
}

// The end of the package: its directory and the end record after it (without
// a DIRECTORY line, the end record and the longest comment). A directory
// that no DIRECTORY line stands behind only tells whether the package must be
// downloaded, and the download is checked as ever.
std::optional<CPackagePatch::Outcome> CPackagePatch::FetchDirectory(
    RemoteFile& remote, platform::HttpReceiver& whole, PatchProgress& progress,
    const std::atomic<bool>& stop, std::optional<VerifiedDirectory>* verified) {
    const std::uint64_t size = m_terms.package.size;
    const std::uint64_t tail = std::min(
        size, m_terms.directory ? DirectoryTail(m_terms.directory->size) : kZipEndSize + 0xFFFF);
    if (!remote.Fetch({size - tail, size - 1}, &whole)) {
        if (remote.WentWhole()) {
            m_wholeResult = remote.WholeResult();
            return Outcome::Whole;
        }
        return Fail(remote.Failure());
    }
    progress.OnAnswered();
    if (!m_terms.directory) {
        const std::optional<ZipDirectory> directory = ReadZipDirectory(remote, size, nullptr);
        return directory ? CompareByCrc(*directory, progress, stop) : Outcome::Unpatchable;
    }
    Error error;
    *verified = VerifyDirectory(remote, size, *m_terms.directory, &error);
    if (!*verified) {
        // A fetch that failed on the way is the reason, else what was read.
        return Fail(remote.Failure().message.empty() ? error : remote.Failure());
    }
    return std::nullopt;
}

CPackagePatch::Outcome CPackagePatch::PatchFiles(platform::HttpClient& client, RemoteFile& remote,
                                                 const VerifiedDirectory& directory,
                                                 PatchProgress& progress,
                                                 const std::atomic<bool>& stop) {
    WorkerPool pool;
    if (!pool.HasThreads()) {
        return Outcome::Unpatchable;
    }
    const std::wstring state = m_terms.folder + platform::kPathSeparator + kStateFolderName;
    if (!platform::IsDirectoryNoFollow(state) && !platform::CreateDirectory(state)) {
        return Fail(
            {Error::Kind::Unwritable, "its folder " + platform::Narrow(state) + " cannot be made"});
    }
    // Deciding what to fetch: the record, and a look at each file.
    const Clock::time_point planning = Clock::now();
    const std::wstring recordPath = state + platform::kPathSeparator + kInstallRecordName;
    InstallRecord record = InstallRecord::Load(recordPath);
    const ResumeStore resume(state, m_terms.key, m_terms.directory->sha256);
    PlanReading reading;
    reading.scope = m_terms.scope;
    reading.onRead = [&](std::uint64_t read, std::uint64_t total) { progress.OnRead(read, total); };
    PatchPlan plan = PlanPatch(directory, m_terms.folder + platform::kPathSeparator, m_terms.key,
                               record, resume, pool, stop, reading);
    // Large files that differ: which of their chunks they hold already.
    ChooseChunks(directory, remote, plan, resume, pool, stop, reading.onRead);
    const std::uint64_t fetched = remote.Fetched();
    const auto planned = Clock::now() - planning;
    // What the reading of the files told the record is kept however this ends.
    RecordKeeper keeper(record, recordPath, m_terms.folder, m_terms.key, plan.recordChanged,
                        plan.readFiles);
    // Nothing is written when the drive cannot take all of it.
    if (const std::optional<std::string> problem =
            NoRoomFor(m_terms.folder, MostAdded(plan.fetch))) {
        return Fail({Error::Kind::NoRoom, *problem});
    }
    const bool foldersMade = MakeFolders(directory, plan);
    PatchRun run(directory, platform::ToUtf8(m_terms.url), m_terms.folder, plan, keeper, resume,
                 pool, stop);
    if (!run.Ready()) {
        return Fail({Error::Kind::Unwritable, "no staging folder can be made in the game folder"});
    }
    const bool complete = InstallEntries(client, run, plan, fetched, planned, progress, stop);
    const bool written = foldersMade && !run.NotWritten();
    // Files that the package no longer has are not checked again.
    if (complete && written) {
        keeper.Retain(plan.files);
    }
    // The manifest may name the version only once its files are durable.
    const bool durable = keeper.Finish();
    if (!complete) {
        return Outcome::Failed;
    }
    if (!written || !durable) {
        return Outcome::NotWritten;
    }
    resume.Clear();
    return Outcome::Patched;
}

// Fetches the entries of the plan and has `run` install each: whether every
// one arrived and was checked.
bool CPackagePatch::InstallEntries(platform::HttpClient& client, PatchRun& run,
                                   const PatchPlan& plan, std::uint64_t fetched,
                                   std::chrono::steady_clock::duration planned,
                                   PatchProgress& progress, const std::atomic<bool>& stop) {
    const std::vector<platform::ByteRange> ranges = RangesOf(plan.fetch);
    m_nFetched = fetched;
    m_nTotal = m_nFetched + BytesOf(ranges);
    progress.OnFetched(m_nFetched, m_nTotal);
    run.onBytes = [&](std::size_t bytes) {
        m_nFetched = std::min(m_nFetched + bytes, m_nTotal);
        progress.OnFetched(m_nFetched, m_nTotal);
    };
    if (!FetchRanges(client, run, ranges, stop)) {
        return false;
    }
    run.Wait();
    NotePatchStats(m_terms.key + " planned_ms=" + MillisecondsOf(planned) +
                   " entries=" + std::to_string(plan.fetch.size()) +
                   " fetched=" + std::to_string(m_nFetched) + " read=" + std::to_string(plan.read));
    if (run.Failed() || stop.load() || !run.AllDone()) {
        Fail({stop.load() ? Error::Kind::Stopped : Error::Kind::Mismatch, ""});
        return false;
    }
    return true;
}

// Reports the entries that cannot be installed, and makes the folders of
// those that name folders only: false when any of that fails.
bool CPackagePatch::MakeFolders(const VerifiedDirectory& directory, const PatchPlan& plan) {
    bool made = plan.unwritable.empty();
    for (const std::string& reason : plan.unwritable) {
        Report(reason + " in " + platform::ToUtf8(m_terms.url));
    }
    const std::wstring base = m_terms.folder + platform::kPathSeparator;
    for (const ZipEntryInfo& folder : plan.folders) {
        std::wstring path;
        Error error;
        if (!MakeEntryFolders(directory, base, folder.name, true, &path, nullptr, &error)) {
            Report("\"" + platform::ToUtf8(folder.name) + "\" cannot be made", error);
            made = false;
        }
    }
    return made;
}

// Fetches the ranges, as many to a request as the host takes, over several
// connections, while nothing fails; false, with the reason in Failure, when the fetch ended short.
bool CPackagePatch::FetchRanges(platform::HttpClient& client, PatchRun& run,
                                const std::vector<platform::ByteRange>& ranges,
                                const std::atomic<bool>& stop) {
    ConcurrentFetch fetch(client, m_terms.url, m_terms.package.size, m_terms.minimumRate);
    if (fetch.Run(ranges, run, stop)) {
        return true;
    }
    run.EndFetch();
    run.Wait();
    m_bCut = fetch.Cut();
    // A decoding that failed (also one that the answer cut short) has said
    // why already, and a stop needs no reason; an answer that was too slow
    // is the reason itself.
    Error failure = fetch.Failure();
    if (stop.load() || (run.Failed() && failure.kind != Error::Kind::TooSlow)) {
        failure.message.clear();
    }
    Fail(std::move(failure));
    return false;
}

CPackagePatch::Outcome CPackagePatch::CompareByCrc(const ZipDirectory& directory,
                                                   PatchProgress& progress,
                                                   const std::atomic<bool>& stop) {
    Report("the release gives no SHA-256 for the files of " + platform::ToUtf8(m_terms.url) +
           ": they are compared by size and CRC-32");
    WorkerPool pool;
    PlanReading reading;
    reading.onRead = [&](std::uint64_t read, std::uint64_t total) { progress.OnRead(read, total); };
    if (FilesMatchByCrc(directory, m_terms.folder + platform::kPathSeparator, pool, stop,
                        reading)) {
        return Outcome::Patched;
    }
    return stop.load() ? Fail({Error::Kind::Stopped, ""}) : Outcome::Unpatchable;
}
