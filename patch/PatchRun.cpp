#include "patch/PatchRun.h"

#include <algorithm>
#include <new>
#include <utility>

#include "archive/ZipReader.h"
#include "base/DriveRoom.h"
#include "base/Report.h"
#include "patch/FileReading.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"

namespace {

// Waits for the decoding to take an entry on, each kLongestDecodeWait: in all
// still within the HTTP silence limit.
constexpr int kBeginAttempts = 3;

}  // namespace

PatchRun::PatchRun(const VerifiedDirectory& directory, std::string package,
                   const std::wstring& folder, PatchPlan& plan, RecordKeeper& record,
                   const ResumeStore& resume, WorkerPool& pool, const std::atomic<bool>& stop)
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

PatchRun::~PatchRun() {
    m_queue.Stop();
    m_queue.Wait();
}

bool PatchRun::OnRangeBytes(std::uint64_t offset, const char* data, std::size_t size) {
    if (onBytes) {
        onBytes(size);
    }
    while (size > 0 && m_nCurrent < m_entries.size()) {
        if (m_bFailed.load() || m_stop.load()) {
            return false;
        }
        PatchEntry& entry = m_entries[m_nCurrent];
        if (entry.chunked) {
            if (!TakeChunked(entry, offset, data, size)) {
                return false;
            }
            continue;
        }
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

// The bytes of the chunks to fetch of an entry, span by span; those between
// them are passed over. Its decoding begins with the first span.
bool PatchRun::TakeChunked(PatchEntry& entry, std::uint64_t& offset, const char*& data,
                           std::size_t& size) {
    const std::vector<PackageSpan>& spans = entry.chunked->missing;
    const PackageSpan& span = spans[m_nSpan];
    const std::uint64_t expected = span.from + m_nSpanTaken;
    if (offset > expected) {
        Refuse(entry, "its bytes were not sent from their beginning");
        return false;
    }
    if (offset < expected) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(expected - offset, size));
        offset += n;
        data += n;
        size -= n;
        return true;
    }
    if (m_state == State::Idle) {
        m_nDataOffset = entry.chunked->dataOffset;
        m_nDataLeft = 0;
        for (const PackageSpan& each : spans) {
            m_nDataLeft += each.limit - each.from;
        }
        if (!BeginData(entry)) {
            return false;
        }
        m_state = State::Data;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, span.limit - offset));
    if (!m_queue.Feed(data, n)) {
        return false;
    }
    offset += n;
    data += n;
    size -= n;
    m_nSpanTaken += n;
    if (offset == span.limit) {
        m_nSpanTaken = 0;
        if (++m_nSpan == spans.size()) {
            m_queue.End();
            m_nSpan = 0;
            m_state = State::Idle;
            ++m_nCurrent;
        }
    }
    return true;
}

bool PatchRun::Take(const char* data, std::size_t size) {
    PatchEntry& entry = m_entries[m_nCurrent];
    if (m_state == State::Idle && !BeginEntry(entry)) {
        return false;
    }
    while (size > 0 || m_state == State::Header) {
        if (m_state == State::Header) {
            bool complete = false;
            if (!TakeHeader(entry, data, size, &complete)) {
                return false;
            }
            if (!complete) {
                return true;
            }
        } else if (m_state == State::Data) {
            if (!TakeData(data, size)) {
                return false;
            }
        } else {
            // A data descriptor, up to the next entry.
            return true;
        }
    }
    return true;
}

// An entry taken up where an earlier decoding stopped begins with its data;
// any other with its local header.
bool PatchRun::BeginEntry(PatchEntry& entry) {
    if (entry.resumed) {
        m_nDataOffset = entry.resumed->dataOffset;
        m_nDataLeft = entry.info.compressedSize - entry.resumed->point.in;
        return BeginData(entry);
    }
    m_header.clear();
    m_state = State::Header;
    return true;
}

// The fixed part of the local header first, then what it says the rest
// takes; once it is whole and agrees with the directory, the data begins.
bool PatchRun::TakeHeader(PatchEntry& entry, const char*& data, std::size_t& size, bool* complete) {
    for (;;) {
        const std::optional<std::size_t> want =
            m_header.size() < kZipLocalHeaderSize ? kZipLocalHeaderSize : LocalHeaderSize(m_header);
        if (!want) {
            Refuse(entry, "no local header at its offset");
            return false;
        }
        if (m_header.size() >= *want) {
            break;
        }
        if (size == 0) {
            *complete = false;
            return true;
        }
        const std::size_t n = std::min(size, *want - m_header.size());
        m_header.insert(m_header.end(), data, data + n);
        data += n;
        size -= n;
    }
    Error error;
    const std::optional<ZipLocalHeader> header = ParseLocalHeader(m_header, &error);
    const ZipDirectoryEntry& directoryHeader = m_directory.Directory().entries[entry.index];
    const std::optional<std::uint64_t> dataOffset =
        header ? LocalDataOffset(*header, directoryHeader, &error) : std::nullopt;
    if (!dataOffset) {
        Refuse(entry, error.message);
        return false;
    }
    m_nDataOffset = *dataOffset;
    m_nDataLeft = entry.info.compressedSize;
    *complete = true;
    return BeginData(entry);
}

bool PatchRun::TakeData(const char*& data, std::size_t& size) {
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

void PatchRun::EndFetch() {
    if (m_state == State::Data) {
        // The answer's failure is the reason: the decoding that it cuts
        // short says nothing of its own.
        m_bCutShort.store(true);
        m_queue.Cut();
    }
    if (m_state != State::Idle && m_nCurrent < m_entries.size()) {
        m_state = State::Idle;
        m_nSpan = 0;
        m_nSpanTaken = 0;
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
        if (entry.chunked) {
            staged = BuildChunked(entry, data, buffer);
        } else if (entry.resumed ||
                   (entry.info.compressedSize >= kResumableEntry && m_resume.Make())) {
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
    Error error;
    const bool decoded = DecodeEntry(data, entry.info, buffer, *out, m_stop, options, &error);
    if (decoded) {
        out->StartWriteBack();
    }
    const bool closed = out->Close();
    if (!decoded || !closed) {
        // Data that is not what was packed is of no use later either; data
        // that stopped coming is taken up again from the last point.
        const bool wrong = !decoded && (error.kind == Error::Kind::Malformed ||
                                        error.kind == Error::Kind::Mismatch);
        if (wrong) {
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

namespace {

bool ReadAll(StoredData& data, std::vector<unsigned char>& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const std::int64_t n =
            data.Read(reinterpret_cast<char*>(bytes.data()) + done, bytes.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The chunks from `i` on that the installed file holds one after another,
// from where it holds chunk `i`: copied at once.
std::size_t HeldRun(const ChunkedFetch& chunked, std::size_t i, std::uint64_t* size) {
    const std::vector<ChunkRecord>& chunks = chunked.table.chunks;
    std::size_t end = i;
    *size = 0;
    while (end < chunks.size() && chunked.held[end] &&
           *chunked.held[end] == *chunked.held[i] + *size) {
        *size += chunks[end].size;
        ++end;
    }
    return end;
}

// The last bytes of what was copied from `file`, up to deflate's window, for
// the chunk after them.
bool AddToWindow(platform::File& file, std::uint64_t end, std::uint64_t size, ChunkWindow& window,
                 std::vector<unsigned char>& bytes) {
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunkWindow)));
    if (file.ReadAt(bytes.data(), bytes.size(), end - bytes.size()) !=
        static_cast<std::int64_t>(bytes.size())) {
        return false;
    }
    window.Add(bytes);
    return true;
}

}  // namespace

// The file that an entry fetched by chunk is built in: where the next run
// can take it up (with the chunks that an earlier run built kept), or else a
// staged file.
std::unique_ptr<platform::File> PatchRun::ChunkedTarget(const PatchEntry& entry,
                                                        ChunkWindow& window, std::wstring* path) {
    const ChunkedFetch& chunked = *entry.chunked;
    if (!m_resume.Make()) {
        return m_staging.NewFile(path);
    }
    *path = m_resume.ChunksPath(entry.info.localHeaderOffset);
    if (chunked.first == 0) {
        return platform::File::Open(*path, platform::File::Mode::CreateAlways, 0600);
    }
    // What comes after the chunks built goes; the last of them are the
    // window of the next.
    const ChunkRecord& next = chunked.table.chunks[chunked.first];
    std::vector<unsigned char> bytes;
    {
        const auto built = platform::File::Open(*path, platform::File::Mode::Read);
        if (!built || !AddToWindow(*built, next.offset, next.offset, window, bytes)) {
            return nullptr;
        }
    }
    auto out = platform::File::Open(*path, platform::File::Mode::Existing);
    if (!out || !out->Skip(next.offset) || !out->EndHere()) {
        return nullptr;
    }
    return out;
}

// The new file of an entry fetched by chunk: the chunks in turn from the
// first not built yet, those the installed file holds copied from it, the
// others inflated from what came (after the bytes built before them, for a
// windowed table) and checked against their SHA-256; then the whole file read
// back and hashed, so that what is confirmed is what lies on the disk,
// whatever became of the installed file since it was cut. What was built
// stays for the next run when the fetch stops or is cut short.
std::optional<StagedFile> PatchRun::BuildChunked(const PatchEntry& entry, StoredData& data,
                                                 std::vector<char>& buffer) {
    const ChunkedFetch& chunked = *entry.chunked;
    const std::unique_ptr<platform::File> old =
        platform::File::Open(entry.place, platform::File::Mode::Read);
    ChunkWindow window(chunked.table.windowed);
    std::wstring path;
    std::unique_ptr<platform::File> out = old ? ChunkedTarget(entry, window, &path) : nullptr;
    const std::uint64_t offset = entry.info.localHeaderOffset;
    const bool resumable = path == m_resume.ChunksPath(offset);
    if (!out) {
        if (resumable) {
            m_resume.Forget(offset);
        } else if (!path.empty()) {
            platform::DeleteFile(path);
        }
        return std::nullopt;
    }
    const std::vector<ChunkRecord>& chunks = chunked.table.chunks;
    std::vector<unsigned char> compressed;
    std::vector<unsigned char> inflated;
    bool built = true;
    for (std::size_t i = chunked.first; built && i < chunks.size();) {
        const ChunkRecord& chunk = chunks[i];
        if (m_stop.load()) {
            built = false;
        } else if (chunked.held[i]) {
            std::uint64_t size = 0;
            const std::size_t end = HeldRun(chunked, i, &size);
            built = out->CopyFrom(*old, *chunked.held[i], size, buffer) &&
                    (!chunked.table.windowed ||
                     AddToWindow(*old, *chunked.held[i] + size, size, window, inflated));
            i = end;
        } else {
            compressed.resize(chunk.compressedSize);
            inflated.resize(chunk.size);
            Error error;
            built = ReadAll(data, compressed) &&
                    InflateChunk(compressed, chunk, i + 1 == chunks.size(), window.Bytes(),
                                 inflated, &error) &&
                    out->Write(inflated.data(), inflated.size());
            window.Add(inflated);
            ++i;
        }
    }
    if (built) {
        out->StartWriteBack();
    }
    const bool closed = out->Close();
    const std::optional<Hashed> hashed =
        built && closed ? HashFile(path, buffer, m_stop, [](std::uint64_t) {}) : std::nullopt;
    if (!hashed || hashed->stamp.size != entry.info.uncompressedSize) {
        if (!resumable) {
            platform::DeleteFile(path);
        } else if (!m_stop.load() && !m_bCutShort.load()) {
            m_resume.Forget(offset);
        }
        return std::nullopt;
    }
    return StagedFile{path,
                      offset,
                      entry.info.method,
                      entry.info.compressedSize,
                      entry.info.uncompressedSize,
                      entry.info.crc,
                      hashed->sha256};
}

void PatchRun::Place(PatchEntry& entry, StagedFile staged) {
    const bool noted = staged.path == m_resume.PartPath(entry.info.localHeaderOffset) ||
                       staged.path == m_resume.ChunksPath(entry.info.localHeaderOffset);
    std::wstring place;
    Error error;
    if (!MakeEntryFolders(m_directory, m_strBase, entry.info.name, false, &place, nullptr,
                          &error)) {
        platform::DeleteFile(staged.path);
        Refuse(entry, error.message);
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
        m_record.Add(entry.recordName, place, *stamp, sha256);
    }
    ++m_nDone;
}

void PatchRun::Refuse(const PatchEntry& entry, const std::string& reason) {
    Report("\"" + platform::ToUtf8(entry.info.name) + "\" of " + m_strPackage +
           " was not installed: " + reason);
}
