#include "transfer/PackageStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <new>
#include <system_error>
#include <utility>

#include "platform/filesystem.h"
#include "transfer/Timing.h"
#include "transfer/ZipData.h"
#include "transfer/ZipReader.h"

namespace {

// Blocks of data that wait for decoding, all entries together.
constexpr std::size_t kMostBlocks = 32;
// Entries whose decoding has not ended, for each thread of the pool: as many
// as the pool queues (so that handing one over never waits there).
constexpr std::size_t kUnfinishedPerThread = 4;
// Decoded entries that wait for the directory to confirm them.
constexpr std::size_t kMostStaged = 20000;

}  // namespace

struct CPackageStream::Entry {
    ZipEntryInfo info;                     // what the decoding checks
    StagedFile staged;                     // once the decoding has ended
    std::deque<std::vector<char>> blocks;  // data that waits for decoding
    bool complete = false;                 // no more data comes
    bool cut = false;                      // ... and some never came
    bool ended = false;                    // the decoding has ended
};

// An entry's data as its blocks come.
class CPackageStream::EntryData final : public StoredData {
public:
    EntryData(CPackageStream& stream, Entry& entry) : m_stream(stream), m_entry(entry) {}

    std::int64_t Read(char* buffer, std::size_t size) override {
        std::unique_lock<std::mutex> lock(m_stream.m_lock);
        m_stream.m_data.wait(lock, [&] {
            return !m_entry.blocks.empty() || m_entry.complete || m_stream.m_bStop.load();
        });
        if (m_stream.m_bStop.load() || (m_entry.blocks.empty() && m_entry.cut)) {
            return -1;
        }
        if (m_entry.blocks.empty()) {
            return 0;
        }
        std::vector<char>& block = m_entry.blocks.front();
        const std::size_t n = std::min(size, block.size() - m_nUsed);
        std::memcpy(buffer, block.data() + m_nUsed, n);
        m_nUsed += n;
        if (m_nUsed == block.size()) {
            block.clear();
            m_stream.m_free.push_back(std::move(block));
            m_entry.blocks.pop_front();
            m_nUsed = 0;
            m_stream.m_room.notify_all();
        }
        return static_cast<std::int64_t>(n);
    }

private:
    CPackageStream& m_stream;
    Entry& m_entry;
    std::size_t m_nUsed = 0;  // of the first block
};

CPackageStream::CPackageStream(std::wstring archivePath, std::wstring targetFolder,
                               std::optional<std::uint64_t> unpacked)
    : m_strArchive(std::move(archivePath)),
      m_strFolder(std::move(targetFolder)),
      m_allowance(m_strFolder, unpacked),
      m_pStaging(std::make_unique<StagingFolder>(m_strFolder)),
      m_pPool(std::make_unique<WorkerPool>()) {
    m_buffers.resize(m_pPool->Size());
    // Without threads of its own the decoding would run on the download's
    // thread, which would then wait for data that only it can deliver.
    if (!CanDecode()) {
        m_state = State::Done;
        return;
    }
    try {
        m_flusher = std::thread([this] { FlushNewest(); });
    } catch (const std::system_error&) {
        // The sync after the unpacking then waits for all of it.
    }
}

CPackageStream::~CPackageStream() {
    Stop();
    // The threads use the stream: they end first.
    if (m_flusher.joinable()) {
        m_flusher.join();
    }
    m_pPool.reset();
    RemoveStagedFiles();
}

bool CPackageStream::CanDecode() const {
    return m_pPool->HasThreads() && m_pStaging && m_pStaging->Made();
}

void CPackageStream::Stop() {
    m_bStop.store(true);
    const std::lock_guard<std::mutex> lock(m_lock);
    m_data.notify_all();
    m_room.notify_all();
    m_over.notify_all();
}

bool CPackageStream::Delivered(const VerifiedDownload& package,
                               const std::wstring& targetFolder) const {
    const std::lock_guard<std::mutex> lock(m_lock);
    return m_bFinished && m_bKept && package.Path() == m_strArchive && targetFolder == m_strFolder;
}

std::optional<StagedFile> CPackageStream::Take(std::uint64_t localHeaderOffset) {
    std::unique_lock<std::mutex> lock(m_lock);
    const auto found = m_entries.find(localHeaderOffset);
    if (found == m_entries.end()) {
        return std::nullopt;
    }
    Entry& entry = *found->second;
    m_ended.wait(lock, [&] { return entry.ended; });
    StagedFile staged = std::move(entry.staged);
    m_entries.erase(found);
    return staged;
}

DownloadSink::Portion CPackageStream::OnArrived(const char* data, std::size_t size) {
    if (m_state == State::Done) {
        return {size, false};
    }
    if (m_state == State::Header) {
        if (m_nHeaderSize == 0) {
            m_nHeaderSize = kZipLocalHeaderSize;
        }
        const std::size_t used = std::min(size, m_nHeaderSize - m_header.size());
        m_header.insert(m_header.end(), data, data + used);
        if (m_header.size() == kZipLocalHeaderSize && m_nHeaderSize == kZipLocalHeaderSize) {
            const std::optional<std::size_t> headerSize = LocalHeaderSize(m_header);
            // The directory, or something else that is no entry: the rest is
            // the extractor's.
            if (!headerSize) {
                m_state = State::Done;
                return {used, false};
            }
            m_nHeaderSize = *headerSize;
        }
        m_nOffset += used;
        if (m_header.size() == m_nHeaderSize) {
            BeginEntry();
        }
        return {used, false};
    }
    const auto used = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_nLeft));
    // The data of an entry that is decoded here is of no use in the
    // package's file.
    const bool taken = m_pCurrent != nullptr;
    if (taken) {
        Feed(data, used);
    }
    m_nLeft -= used;
    m_nOffset += used;
    if (m_nLeft == 0 && m_state == State::Data) {
        EndEntryData();
    }
    return {used, taken};
}

void CPackageStream::BeginEntry() {
    const std::uint64_t headerOffset = m_nOffset - m_header.size();
    std::string error;
    const std::optional<ZipLocalHeader> header = ParseLocalHeader(m_header, &error);
    // Without its sizes the entry's end, and so the next entry, cannot be found.
    if (!header || (header->flags & kZipFlagDescriptor)) {
        m_state = State::Done;
        return;
    }
    m_header.clear();
    m_nHeaderSize = 0;
    m_state = State::Data;
    m_nLeft = header->compressedSize;
    m_pCurrent = nullptr;
    // Entries that this stream does not decode are skipped; the extractor
    // takes them on.
    const bool decodable = !(header->flags & kZipFlagEncrypted) &&
                           (header->method == kMethodStored || header->method == kMethodDeflated) &&
                           !m_bStop.load();
    if (decodable && !TakeOn(headerOffset, *header)) {
        return;
    }
    if (m_nLeft == 0) {
        EndEntryData();
    }
}

bool CPackageStream::TakeOn(std::uint64_t headerOffset, const ZipLocalHeader& header) {
    auto entry = std::make_unique<Entry>();
    entry->info.method = header.method;
    entry->info.compressedSize = header.compressedSize;
    entry->info.uncompressedSize = header.uncompressedSize;
    entry->info.crc = header.crc;
    entry->info.localHeaderOffset = headerOffset;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        const std::size_t mostUnfinished = kUnfinishedPerThread * m_pPool->Size();
        const bool room = m_room.wait_for(lock, kLongestDecodeWait, [&] {
            return m_nUnfinished < mostUnfinished || m_bStop.load();
        });
        if (!room || m_bStop.load() || m_entries.size() >= kMostStaged) {
            lock.unlock();
            Abandon();
            return false;
        }
        // Before the package is verified, nothing is staged beyond what its
        // manifest and the drive allow: such an entry is left to the
        // extractor, which decodes it once the package has matched its
        // digest.
        if (!m_allowance.Take(header.uncompressedSize, m_nPendingBytes)) {
            return true;
        }
        m_pCurrent = entry.get();
        m_entries.emplace(headerOffset, std::move(entry));
        ++m_nUnfinished;
        m_nPendingBytes += header.uncompressedSize;
    }
    Entry* const submitted = m_pCurrent;
    m_pPool->Submit([this, submitted](std::size_t worker) { Decode(*submitted, worker); });
    return true;
}

void CPackageStream::Feed(const char* data, std::size_t size) {
    while (size > 0 && m_pCurrent != nullptr) {
        if (m_filling.capacity() == 0) {
            std::unique_lock<std::mutex> lock(m_lock);
            if (!TakeBlock(lock)) {
                lock.unlock();
                Abandon();
                return;
            }
        }
        const std::size_t n = std::min(size, kZipChunkSize - m_filling.size());
        m_filling.insert(m_filling.end(), data, data + n);
        data += n;
        size -= n;
        if (m_filling.size() == kZipChunkSize) {
            PassBlock();
        }
    }
}

bool CPackageStream::TakeBlock(std::unique_lock<std::mutex>& lock) {
    // The entry's data goes nowhere else: it waits for the decoding, which
    // frees blocks as long as it goes on.
    m_room.wait(lock, [&] { return !m_free.empty() || m_nBlocks < kMostBlocks || m_bStop.load(); });
    if (m_bStop.load()) {
        return false;
    }
    if (!m_free.empty()) {
        m_filling = std::move(m_free.back());
        m_free.pop_back();
    } else {
        m_filling.reserve(kZipChunkSize);
        ++m_nBlocks;
    }
    return true;
}

void CPackageStream::PassBlock() {
    const std::lock_guard<std::mutex> lock(m_lock);
    if (m_pCurrent->ended) {
        // Its decoding failed already: the data is of no use.
        m_filling.clear();
        m_free.push_back(std::move(m_filling));
    } else {
        m_pCurrent->blocks.push_back(std::move(m_filling));
        m_data.notify_all();
    }
    m_filling = std::vector<char>();
}

void CPackageStream::EndEntryData() {
    if (m_pCurrent != nullptr) {
        if (!m_filling.empty()) {
            PassBlock();
        }
        const std::lock_guard<std::mutex> lock(m_lock);
        m_pCurrent->complete = true;
        m_data.notify_all();
    }
    m_pCurrent = nullptr;
    m_state = State::Header;
}

void CPackageStream::Abandon() {
    const std::lock_guard<std::mutex> lock(m_lock);
    if (m_pCurrent != nullptr) {
        m_pCurrent->complete = true;
        m_pCurrent->cut = true;
        m_data.notify_all();
    }
    if (m_filling.capacity() > 0) {
        m_filling.clear();
        m_free.push_back(std::move(m_filling));
        m_filling = std::vector<char>();
    }
    m_pCurrent = nullptr;
    m_state = State::Done;
}

void CPackageStream::OnFinished(const VerifiedDownload* kept) {
    // An entry whose data stopped short cannot be decoded.
    Abandon();
    const bool ours = kept != nullptr && kept->Path() == m_strArchive;
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_bFinished = true;
        m_bKept = ours;
        m_over.notify_all();
    }
    // Nothing of a package that is not kept may stay.
    if (!ours) {
        Discard();
    }
}

void CPackageStream::Discard() {
    Stop();
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_ended.wait(lock, [&] { return m_nUnfinished == 0; });
    }
    RemoveStagedFiles();
}

void CPackageStream::Decode(Entry& entry, std::size_t worker) {
    std::optional<StagedFile> staged;
    try {
        EntryData data(*this, entry);
        staged = StageEntry(*m_pStaging, entry.info, data, m_buffers[worker], m_bStop);
    } catch (const std::bad_alloc&) {
        // Not decoded, as any other failure.
    }
    const std::lock_guard<std::mutex> lock(m_lock);
    if (staged) {
        m_strNewest = staged->path;
        entry.staged = std::move(*staged);
    }
    entry.ended = true;
    // What still waits for it is of no use.
    for (std::vector<char>& block : entry.blocks) {
        block.clear();
        m_free.push_back(std::move(block));
    }
    entry.blocks.clear();
    --m_nUnfinished;
    m_nPendingBytes -= entry.info.uncompressedSize;
    m_ended.notify_all();
    m_room.notify_all();
}

void CPackageStream::FlushNewest() {
    std::wstring flushed;
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_over.wait_for(lock, kStagedFlushInterval,
                            [this] { return m_bFinished || m_bStop.load(); })) {
        if (m_strNewest == flushed) {
            continue;
        }
        flushed = m_strNewest;
        lock.unlock();
        // The file may be in its place or gone by now: then there is nothing
        // to open, and the next one serves.
        platform::FlushToStorage(flushed);
        lock.lock();
    }
}

void CPackageStream::RemoveStagedFiles() {
    const std::lock_guard<std::mutex> lock(m_lock);
    m_entries.clear();
    // The staging folder goes with every file that it still holds.
    m_pStaging.reset();
}
