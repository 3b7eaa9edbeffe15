#include "transfer/PackagePatch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/InstallSelf.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "platform/module.h"
#include "transfer/DecodeQueue.h"
#include "transfer/InstallRecord.h"
#include "transfer/PatchPlan.h"
#include "transfer/RangedAnswer.h"
#include "transfer/RemoteFile.h"
#include "transfer/ResumeStore.h"
#include "transfer/Verification.h"
#include "transfer/WorkerPool.h"
#include "transfer/ZipData.h"
#include "transfer/ZipReader.h"

namespace {

using Clock = std::chrono::steady_clock;

// Neighbouring entries whose bytes lie no further apart than this are asked
// for as one range: a range of its own costs about as much in the answer's
// part headers.
constexpr std::uint64_t kMergeGap = 1024;
// Ranges asked for in one request: enough that the answer keeps the line full
// for a while, few enough for any server's limit on a request's headers.
constexpr std::size_t kRangesPerRequest = 64;
// How often the record of what was installed is saved while files come.
constexpr std::chrono::seconds kRecordInterval{2};
// Waits for the decoding to take an entry on, each kLongestDecodeWait: in all
// still within the HTTP silence limit.
constexpr int kBeginAttempts = 3;

// The status of a failure that no answer's status tells.
constexpr std::uint32_t kNotStored = 1;

void Report(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", platform::Narrow(platform::ApplicationName()).c_str(),
                 what.c_str());
}

// The bytes of the package to ask for: each entry's from its first byte to
// fetch to its limit, neighbours merged.
std::vector<platform::ByteRange> Ranges(const std::vector<PatchEntry>& entries) {
    std::vector<platform::ByteRange> ranges;
    for (const PatchEntry& entry : entries) {
        if (entry.limit <= entry.from) {
            continue;
        }
        if (!ranges.empty() && entry.from <= ranges.back().last + 1 + kMergeGap) {
            ranges.back().last = std::max(ranges.back().last, entry.limit - 1);
        } else {
            ranges.push_back({entry.from, entry.limit - 1});
        }
    }
    return ranges;
}

// The most that the patch of `entries` adds to the drive at any moment: each
// entry is staged whole beside the file it replaces, which then goes.
std::uint64_t MostAdded(const std::vector<PatchEntry>& entries) {
    std::int64_t added = 0;
    std::int64_t most = 0;
    for (const PatchEntry& entry : entries) {
        const std::uint64_t decoded = entry.resumed ? entry.resumed->point.out : 0;
        const auto staged = static_cast<std::int64_t>(entry.info.uncompressedSize - decoded);
        most = std::max(most, added + staged);
        added += staged - static_cast<std::int64_t>(entry.replaced);
    }
    return static_cast<std::uint64_t>(most);
}

// Saves the record of what was installed now and then while files come, and
// once more at the end; each save comes after everything it records was
// made durable.
class RecordKeeper {
public:
    // `changed`: the record holds more than its file. What it learns is of
    // the package `key`.
    RecordKeeper(InstallRecord& record, std::wstring path, std::wstring folder, std::string key,
                 bool changed)
        : m_record(record),
          m_strPath(std::move(path)),
          m_strFolder(std::move(folder)),
          m_strKey(std::move(key)),
          m_bChanged(changed) {
        try {
            m_thread = std::thread([this] { Keep(); });
        } catch (const std::system_error&) {
            // Saved at the end only.
        }
    }
    ~RecordKeeper() { Finish(); }
    RecordKeeper(const RecordKeeper&) = delete;
    RecordKeeper& operator=(const RecordKeeper&) = delete;

    // The file `name` was put into place. Any thread.
    void Learn(const std::string& name, const platform::FileStamp& stamp,
               const Sha256Digest& sha256) {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_record.Set(name, {m_strKey, stamp, sha256});
        m_bChanged = true;
    }

    // The package has the files `names` and no others.
    void Retain(const std::set<std::string>& names) {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_bChanged = m_record.Retain(m_strKey, names) || m_bChanged;
    }

    // Ends the saving thread and saves what is left.
    void Finish() {
        {
            const std::lock_guard<std::mutex> lock(m_lock);
            m_bEnding = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        Save();
    }

private:
    void Keep() {
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_wake.wait_for(lock, kRecordInterval, [this] { return m_bEnding; })) {
            lock.unlock();
            Save();
            lock.lock();
        }
    }

    void Save() {
        std::optional<InstallRecord> copy;
        {
            const std::lock_guard<std::mutex> lock(m_lock);
            if (!m_bChanged) {
                return;
            }
            copy = m_record;
            m_bChanged = false;
        }
        // The record must never vouch for a file that a power cut could take
        // back.
        if (!platform::SyncFileSystem(m_strFolder) || !copy->Save(m_strPath)) {
            const std::lock_guard<std::mutex> lock(m_lock);
            m_bChanged = true;
        }
    }

    InstallRecord& m_record;
    const std::wstring m_strPath;
    const std::wstring m_strFolder;
    const std::string m_strKey;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_bChanged = false;
    bool m_bEnding = false;
    std::thread m_thread;
};

// One patch, from its plan to its last entry.
class PatchRun final : public RangeSink {
public:
    PatchRun(const VerifiedDirectory& directory, std::string package, const std::wstring& folder,
             PatchPlan& plan, RecordKeeper& record, const ResumeStore& resume, WorkerPool& pool,
             const std::atomic<bool>& stop)
        : m_directory(directory),
          m_strPackage(std::move(package)),
          m_strBase(folder + platform::kPathSeparator),
          m_entries(plan.fetch),
          m_record(record),
          m_resume(resume),
          m_staging(folder),
          m_room(folder, std::nullopt),
          m_queue(pool),
          m_buffers(pool.Size()),
          m_stop(stop) {}
    // The decoding uses what is here: it ends first.
    ~PatchRun() {
        m_queue.Stop();
        m_queue.Wait();
    }

    bool Ready() const { return m_staging.Made(); }

    // The next bytes of an answer, in order.
    bool OnRangeBytes(std::uint64_t offset, const char* data, std::size_t size) override;
    // The answer to a request has ended: an entry whose bytes stopped short
    // cannot be decoded.
    void EndAnswer();
    // Waits for the decoding of every entry taken on.
    void Wait() { m_queue.Wait(); }

    // Set once anything fetched was not what it had to be, or the decoding
    // gave up: nothing more is taken.
    bool Failed() const { return m_bFailed.load(); }
    // Entries that were checked but could not be put into place.
    bool NotWritten() const { return m_bNotWritten.load(); }
    // Whether every entry was put into place or could not be.
    bool AllDone() const { return m_nDone.load() == m_entries.size(); }

    std::function<void(std::size_t)> onBytes;  // bytes of an answer came

private:
    enum class State { Idle, Header, Data, Rest };

    bool Take(const char* data, std::size_t size);
    bool BeginData(PatchEntry& entry);
    void Decode(PatchEntry& entry, std::uint64_t dataOffset, StoredData& data, std::size_t worker);
    std::optional<StagedFile> DecodeNoted(PatchEntry& entry, std::uint64_t dataOffset,
                                          StoredData& data, std::vector<char>& buffer);
    void Place(PatchEntry& entry, StagedFile staged);
    void Refuse(const PatchEntry& entry, const std::string& reason);

    const VerifiedDirectory& m_directory;
    const std::string m_strPackage;  // its URL, for the reports
    const std::wstring m_strBase;
    std::vector<PatchEntry>& m_entries;
    RecordKeeper& m_record;
    const ResumeStore& m_resume;
    StagingFolder m_staging;
    StagingAllowance m_room;  // only on the thread that receives the answers
    DecodeQueue m_queue;
    std::vector<std::vector<char>> m_buffers;  // each pool thread's
    const std::atomic<bool>& m_stop;

    // Only on the thread that receives the answers.
    std::size_t m_nCurrent = 0;  // the entry whose bytes come now, or next
    State m_state = State::Idle;
    std::vector<unsigned char> m_header;
    std::uint64_t m_nDataOffset = 0;
    std::uint64_t m_nDataLeft = 0;

    std::atomic<bool> m_bFailed{false};
    std::atomic<bool> m_bCutShort{false};  // an answer ended in the middle of an entry
    std::atomic<bool> m_bNotWritten{false};
    std::atomic<std::size_t> m_nDone{0};
};

bool PatchRun::OnRangeBytes(std::uint64_t offset, const char* data, std::size_t size) {
    if (onBytes) {
        onBytes(size);
    }
    while (size > 0 && m_nCurrent < m_entries.size()) {
        if (m_bFailed.load() || m_stop.load()) {
            return false;
        }
        PatchEntry& entry = m_entries[m_nCurrent];
        // Bytes between entries, or of the whole package from a server that
        // sent it instead.
        std::uint64_t skip = 0;
        if (offset < entry.from) {
            skip = entry.from - offset;
        } else if (m_state == State::Idle && offset > entry.from) {
            // Its beginning never came.
            Refuse(entry, "its bytes were not sent from their beginning");
            return false;
        }
        if (skip > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip, size));
            offset += n;
            data += n;
            size -= n;
            continue;
        }
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, entry.limit - offset));
        if (!Take(data, n)) {
            return false;
        }
        offset += n;
        data += n;
        size -= n;
        if (offset == entry.limit) {
            if (m_state != State::Rest) {
                Refuse(entry, "its data runs past its limit");
                return false;
            }
            m_state = State::Idle;
            ++m_nCurrent;
        }
    }
    return true;
}

bool PatchRun::Take(const char* data, std::size_t size) {
    PatchEntry& entry = m_entries[m_nCurrent];
    if (m_state == State::Idle) {
        if (entry.resumed) {
            m_nDataOffset = entry.resumed->dataOffset;
            m_nDataLeft = entry.info.compressedSize - entry.resumed->point.in;
            if (!BeginData(entry)) {
                return false;
            }
        } else {
            m_header.clear();
            m_state = State::Header;
        }
    }
    // The fixed part of the local header first, then what it says the rest takes.
    const auto headerSize = [this]() -> std::optional<std::size_t> {
        if (m_header.size() < kZipLocalHeaderSize) {
            return kZipLocalHeaderSize;
        }
        return LocalHeaderSize(m_header);
    };
    while (size > 0 || m_state == State::Header) {
        if (m_state == State::Header) {
            std::optional<std::size_t> want = headerSize();
            if (want && m_header.size() < *want) {
                const std::size_t n = std::min(size, *want - m_header.size());
                m_header.insert(m_header.end(), data, data + n);
                data += n;
                size -= n;
                want = headerSize();
            }
            if (!want) {
                Refuse(entry, "no local header at its offset");
                return false;
            }
            if (m_header.size() < *want) {
                if (size == 0) {
                    return true;
                }
                continue;
            }
            std::string error;
            const std::optional<ZipLocalHeader> header = ParseLocalHeader(m_header, &error);
            const ZipDirectoryEntry& record = m_directory.Directory().entries[entry.index];
            const std::optional<std::uint64_t> dataOffset =
                header ? LocalDataOffset(*header, record, &error) : std::nullopt;
            if (!dataOffset) {
                Refuse(entry, error);
                return false;
            }
            m_nDataOffset = *dataOffset;
            m_nDataLeft = entry.info.compressedSize;
            if (!BeginData(entry)) {
                return false;
            }
        } else if (m_state == State::Data) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_nDataLeft));
            if (!m_queue.Feed(data, n)) {
                return false;
            }
            data += n;
            size -= n;
            m_nDataLeft -= n;
            if (m_nDataLeft == 0) {
                m_queue.End();
                m_state = State::Rest;
            }
        } else {
            // A data descriptor, up to the next entry.
            return true;
        }
    }
    return true;
}

bool PatchRun::BeginData(PatchEntry& entry) {
    const std::uint64_t dataOffset = m_nDataOffset;
    const std::uint64_t bytes =
        entry.info.uncompressedSize - (entry.resumed ? entry.resumed->point.out : 0);
    for (int attempt = 0; attempt < kBeginAttempts; ++attempt) {
        // The file is staged beside the one it replaces: the drive must take
        // all of it, besides what the entries still decoding may write.
        const DecodeQueue::Begun begun = m_queue.Begin(
            [this, &entry, dataOffset](StoredData& data, std::size_t worker) {
                Decode(entry, dataOffset, data, worker);
            },
            bytes, [&](std::uint64_t pending) { return m_room.Take(bytes, pending); });
        if (begun == DecodeQueue::Begun::NotAdmitted) {
            Refuse(entry, "the drive has no room for it beyond the " +
                              std::to_string(kRequiredFreeMiB) + " MiB it keeps free");
            m_bFailed.store(true);
            return false;
        }
        if (begun == DecodeQueue::Begun::Yes) {
            m_state = State::Data;
            if (m_nDataLeft == 0) {
                m_queue.End();
                m_state = State::Rest;
            }
            return true;
        }
        if (m_queue.Stopped()) {
            break;
        }
    }
    if (!m_stop.load()) {
        Refuse(entry, "the decoding fell too far behind the download");
    }
    return false;
}

void PatchRun::EndAnswer() {
    if (m_state == State::Data) {
        // The answer's failure is the reason: the decoding that it cuts
        // short says nothing of its own.
        m_bCutShort.store(true);
        m_queue.Cut();
    }
    if (m_state != State::Idle && m_nCurrent < m_entries.size()) {
        m_state = State::Idle;
        ++m_nCurrent;
    }
}

void PatchRun::Decode(PatchEntry& entry, std::uint64_t dataOffset, StoredData& data,
                      std::size_t worker) {
    std::optional<StagedFile> staged;
    try {
        std::vector<char>& buffer = m_buffers[worker];
        if (buffer.empty()) {
            buffer.resize(2 * kZipChunkSize);
        }
        // A large entry notes where it stands, where it can.
        if (entry.resumed || (entry.info.compressedSize >= kResumableEntry && m_resume.Make())) {
            staged = DecodeNoted(entry, dataOffset, data, buffer);
        } else {
            staged = StageEntry(m_staging, entry.info, data, buffer, m_stop, DataCheck::Sha256);
        }
    } catch (const std::bad_alloc&) {
        // Not decoded, as any other failure.
    }
    if (!staged) {
        if (!m_stop.load() && !m_bCutShort.load()) {
            Refuse(entry, "its data could not be decoded or written");
        }
        m_bFailed.store(true);
        return;
    }
    Place(entry, std::move(*staged));
}

std::optional<StagedFile> PatchRun::DecodeNoted(PatchEntry& entry, std::uint64_t dataOffset,
                                                StoredData& data, std::vector<char>& buffer) {
    const std::uint64_t offset = entry.info.localHeaderOffset;
    const std::wstring part = m_resume.PartPath(offset);
    Sha256 sha256;
    DecodeOptions options;
    std::unique_ptr<platform::File> out;
    if (entry.resumed) {
        // What was decoded before the point stays; what came after it goes.
        out = platform::File::Open(part, platform::File::Mode::Existing);
        if (!out || !out->Skip(entry.resumed->point.out) || !out->EndHere()) {
            out.reset();
            m_resume.Forget(offset);
            return std::nullopt;
        }
        sha256 = std::move(entry.resumed->digest);
        options.resume = &entry.resumed->point;
        options.window = entry.resumed->window;
    } else {
        out = platform::File::Open(part, platform::File::Mode::CreateAlways, 0600);
        if (!out) {
            return std::nullopt;
        }
    }
    options.digest = &sha256;
    options.checkCrc = false;
    options.interval = kPointInterval;
    options.onPoint = [&](const DecodePoint& point) {
        m_resume.Note(offset, dataOffset, point, sha256.Peek());
    };
    const ZipResult result = DecodeEntry(data, entry.info, buffer, *out, m_stop, options);
    if (result == kZipOk) {
        out->StartWriteBack();
    }
    const bool closed = out->Close();
    if (result != kZipOk || !closed) {
        // Data that is not what was packed is of no use later either; data
        // that stopped coming is taken up again from the last point.
        if (result != kZipFailed) {
            m_resume.Forget(offset);
        }
        return std::nullopt;
    }
    return StagedFile{part,
                      offset,
                      entry.info.method,
                      entry.info.compressedSize,
                      entry.info.uncompressedSize,
                      entry.info.crc,
                      sha256.Finish()};
}

void PatchRun::Place(PatchEntry& entry, StagedFile staged) {
    const bool noted = staged.path == m_resume.PartPath(entry.info.localHeaderOffset);
    std::wstring place;
    std::string error;
    if (!MakeEntryFolders(m_directory, m_strBase, entry.info.name, false, &place, nullptr,
                          &error)) {
        platform::DeleteFile(staged.path);
        Refuse(entry, error);
        m_bNotWritten.store(true);
        ++m_nDone;
        return;
    }
    std::optional<ConfirmedEntry> confirmed =
        ConfirmEntry(m_directory, entry.index, entry.info, place, std::move(staged));
    if (!confirmed) {
        Refuse(entry, "its data is not what the directory gives its SHA-256 for");
        if (noted) {
            m_resume.Forget(entry.info.localHeaderOffset);
        }
        m_bFailed.store(true);
        return;
    }
    const Sha256Digest sha256 = *confirmed->Digest();
    if (!CommitEntry(std::move(*confirmed))) {
        Refuse(entry, "it cannot replace the file at its place");
        m_bNotWritten.store(true);
        ++m_nDone;
        return;
    }
    if (noted) {
        m_resume.Forget(entry.info.localHeaderOffset);
    }
    if (const std::optional<platform::FileStamp> stamp = platform::StampOf(place)) {
        m_record.Learn(entry.recordName, *stamp, sha256);
    }
    ++m_nDone;
}

void PatchRun::Refuse(const PatchEntry& entry, const std::string& reason) {
    Report("\"" + platform::ToUtf8(entry.info.name) + "\" of " + m_strPackage +
           " was not installed: " + reason);
}

}  // namespace

CPackagePatch::Outcome CPackagePatch::Fail(std::uint32_t status, const std::string& reason) {
    m_nStatus = status;
    if (!reason.empty()) {
        Report(platform::ToUtf8(m_terms.url) + " cannot be patched: " + reason);
    }
    return Outcome::Failed;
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
    return stop.load() ? Fail(kNotStored, "") : Outcome::Unpatchable;
}

CPackagePatch::Outcome CPackagePatch::Run(platform::HttpClient& client,
                                          platform::HttpReceiver& whole, PatchProgress& progress,
                                          const std::atomic<bool>& stop) {
    const std::uint64_t size = m_terms.package.size;
    if (size < kZipEndSize) {
        return Outcome::Unpatchable;
    }
    const bool every = m_terms.scope == PatchScope::Every;
    if (!m_terms.directory && !every) {
        return Outcome::Unpatchable;
    }
    // The end of the package: its directory and the end record after it
    // (without a DIRECTORY line, the end record and the longest comment).
    RemoteFile remote(client, m_terms.url, size, stop, m_terms.minimumRate);
    const std::uint64_t tail = std::min(
        size, m_terms.directory ? DirectoryTail(m_terms.directory->size) : kZipEndSize + 0xFFFF);
    if (!remote.Fetch({size - tail, size - 1}, &whole)) {
        if (remote.WentWhole()) {
            m_wholeResult = remote.WholeResult();
            return Outcome::Whole;
        }
        return Fail(remote.Status(), remote.Failure());
    }
    progress.OnAnswered();
    std::string error;
    if (!m_terms.directory) {
        // Nothing vouches for this directory: it only tells whether the
        // package must be downloaded, and the download is checked as ever.
        const std::optional<ZipDirectory> directory = ReadZipDirectory(remote, size, &error);
        return directory ? CompareByCrc(*directory, progress, stop) : Outcome::Unpatchable;
    }
    const std::optional<VerifiedDirectory> directory =
        VerifyDirectory(remote, size, *m_terms.directory, &error);
    if (!directory) {
        return Fail(remote.Failure().empty() ? kNotStored : remote.Status(),
                    remote.Failure().empty() ? error : remote.Failure());
    }
    const std::vector<ZipDirectoryEntry>& entries = directory->Directory().entries;
    // The publisher's tool gives every file its digest; only folders have none.
    const bool digests = std::all_of(entries.begin(), entries.end(), [](const auto& entry) {
        return EntryDigest(entry) || entry.name.ends_with('/');
    });
    if (!digests && every) {
        return CompareByCrc(directory->Directory(), progress, stop);
    }
    WorkerPool pool;
    if (!digests || !pool.HasThreads()) {
        return Outcome::Unpatchable;
    }

    const std::wstring state = m_terms.folder + platform::kPathSeparator + kStateFolderName;
    if (!platform::IsDirectoryNoFollow(state) && !platform::CreateDirectory(state)) {
        return Fail(kNotStored, "its folder " + platform::Narrow(state) + " cannot be made");
    }
    // Deciding what to fetch: the record, and a look at each file.
    const Clock::time_point planning = Clock::now();
    const std::wstring recordPath = state + platform::kPathSeparator + kInstallRecordName;
    InstallRecord record = InstallRecord::Load(recordPath);
    const ResumeStore resume(state, m_terms.key, m_terms.directory->sha256);
    const std::wstring base = m_terms.folder + platform::kPathSeparator;
    PlanReading reading;
    reading.scope = m_terms.scope;
    reading.onRead = [&](std::uint64_t read, std::uint64_t total) { progress.OnRead(read, total); };
    PatchPlan plan = PlanPatch(*directory, base, m_terms.key, record, resume, pool, stop, reading);
    const auto planned = Clock::now() - planning;
    // What the reading of the files taught the record is kept however this ends.
    RecordKeeper keeper(record, recordPath, m_terms.folder, m_terms.key, plan.learned);
    // Nothing is written when the drive cannot take all of it.
    if (const std::optional<std::string> problem =
            NoRoomFor(m_terms.folder, MostAdded(plan.fetch))) {
        return Fail(kNotStored, *problem);
    }
    bool notWritten = !plan.unwritable.empty();
    for (const std::string& reason : plan.unwritable) {
        Report(reason + " in " + platform::ToUtf8(m_terms.url));
    }
    for (const ZipEntryInfo& folder : plan.folders) {
        std::wstring path;
        if (!MakeEntryFolders(*directory, base, folder.name, true, &path, nullptr, &error)) {
            Report("\"" + platform::ToUtf8(folder.name) + "\" cannot be made: " + error);
            notWritten = true;
        }
    }

    const std::vector<platform::ByteRange> ranges = Ranges(plan.fetch);
    m_nFetched = remote.Fetched();
    m_nTotal = m_nFetched;
    for (const platform::ByteRange& range : ranges) {
        m_nTotal += range.last - range.first + 1;
    }
    progress.OnFetched(m_nFetched, m_nTotal);

    PatchRun run(*directory, platform::ToUtf8(m_terms.url), m_terms.folder, plan, keeper, resume,
                 pool, stop);
    if (!run.Ready()) {
        return Fail(kNotStored, "no staging folder can be made in the game folder");
    }
    run.onBytes = [&](std::size_t bytes) {
        m_nFetched = std::min(m_nFetched + bytes, m_nTotal);
        progress.OnFetched(m_nFetched, m_nTotal);
    };
    for (std::size_t first = 0; first < ranges.size() && !run.Failed() && !stop.load();
         first += kRangesPerRequest) {
        const std::span<const platform::ByteRange> asked =
            std::span(ranges).subspan(first, std::min(kRangesPerRequest, ranges.size() - first));
        RangedAnswer ranged(asked, size, run);
        RangeOrWhole answer(ranged, nullptr, m_terms.minimumRate);
        const platform::HttpResult result = client.Get(m_terms.url, answer, stop, asked);
        const RangedAnswer::Outcome outcome = ranged.Finish(result);
        if (outcome == RangedAnswer::Outcome::Refused) {
            run.EndAnswer();
            run.Wait();
            m_bCut = result == platform::HttpResult::Cut;
            keeper.Finish();
            // A decoding that failed, or a stop, has said why already.
            std::string reason = answer.Failure();
            if (reason.empty() && !run.Failed() && !stop.load()) {
                reason = ranged.Failure();
            }
            return Fail(RangeFailureStatus(result, answer.Status()), reason);
        }
    }
    run.Wait();
    const bool complete = !run.Failed() && !stop.load() && run.AllDone();
    const bool written = !notWritten && !run.NotWritten();
    // Files that the package no longer has are not checked again.
    if (complete && written) {
        keeper.Retain(plan.files);
    }
    keeper.Finish();
    NotePatchStats(m_terms.key + " planned_ms=" + MillisecondsOf(planned) +
                   " entries=" + std::to_string(plan.fetch.size()) +
                   " fetched=" + std::to_string(m_nFetched) + " read=" + std::to_string(plan.read));
    if (!complete) {
        return Fail(kNotStored, "");
    }
    if (!written) {
        return Outcome::NotWritten;
    }
    resume.Clear();
    return Outcome::Patched;
}
