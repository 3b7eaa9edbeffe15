#include "install/PackageStream.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#include "archive/ZipDecoder.h"
#include "archive/ZipReader.h"
#include "install/Timing.h"
#include "platform/filesystem.h"

namespace {

// Decoded entries that wait for the directory to confirm them.
constexpr std::size_t kMostStaged = 20000;

}  // namespace

// What became of an entry that the stream took on.
struct CPackageStream::Entry {
    StagedFile staged;   // once the decoding has ended
    bool ended = false;  // the decoding has ended
};

CPackageStream::CPackageStream(std::wstring archivePath, std::wstring targetFolder,
                               std::optional<std::uint64_t> unpacked, DataCheck check)
    : m_strArchive(std::move(archivePath)),
      m_strFolder(std::move(targetFolder)),
      m_check(check),
      m_allowance(m_strFolder, unpacked),
      m_pPool(std::make_unique<WorkerPool>()),
      m_pQueue(std::make_unique<DecodeQueue>(*m_pPool)) {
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
        // The syncs after the unpacking then wait for all of it.
    }
}

CPackageStream::~CPackageStream() {
    Stop();
    // The threads use the stream: they end first.
    if (m_flusher.joinable()) {
        m_flusher.join();
    }
    m_pQueue.reset();
    m_pPool.reset();
    RemoveStagedFiles();
}

bool CPackageStream::CanDecode() const {
    return m_pPool->HasThreads();
}

void CPackageStream::Stop() {
    m_bStop.store(true);
    m_pQueue->Stop();
    const std::lock_guard<std::mutex> lock(m_lock);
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
    const bool taken = m_bDecoding;
    if (taken && !m_pQueue->Feed(data, used)) {
        Abandon();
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
    const std::optional<ZipLocalHeader> header = ParseLocalHeader(m_header, nullptr);
    // Without its sizes the entry's end, and so the next entry, cannot be found.
    if (!header || (header->flags & kZipFlagDescriptor)) {
        m_state = State::Done;
        return;
    }
    m_header.clear();
    m_nHeaderSize = 0;
    m_state = State::Data;
    m_nLeft = header->compressedSize;
    m_bDecoding = false;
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
    ZipEntryInfo info;
    info.method = header.method;
    info.compressedSize = header.compressedSize;
    info.uncompressedSize = header.uncompressedSize;
    info.crc = header.crc;
    info.localHeaderOffset = headerOffset;
    auto entry = std::make_unique<Entry>();
    Entry* const target = entry.get();
    const bool room = [&] {
        const std::lock_guard<std::mutex> lock(m_lock);
        return m_entries.size() < kMostStaged && MadeStaging();
    }();
    // Before the package is verified, nothing is staged beyond what its
    // manifest and the drive allow: such an entry is left to the extractor,
    // which decodes it once the package has matched its digest.
    const DecodeQueue::Begun begun =
        room ? m_pQueue->Begin(
                   [this, target, info](StoredData& data, std::size_t worker) {
                       Decode(*target, info, data, worker);
                   },
                   header.uncompressedSize,
                   [&](std::uint64_t pending) {
                       return m_allowance.Take(header.uncompressedSize, pending);
                   })
             : DecodeQueue::Begun::GivenUp;
    if (begun == DecodeQueue::Begun::GivenUp) {
        Abandon();
        return false;
    }
    if (begun == DecodeQueue::Begun::Yes) {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_entries.emplace(headerOffset, std::move(entry));
        m_bDecoding = true;
    }
    return true;
}

bool CPackageStream::MadeStaging() {
    if (!m_pStaging) {
        m_pStaging = std::make_unique<StagingFolder>(m_strFolder);
    }
    return m_pStaging->Made();
}

void CPackageStream::EndEntryData() {
    if (m_bDecoding) {
        m_pQueue->End();
    }
    m_bDecoding = false;
    m_state = State::Header;
}

void CPackageStream::Abandon() {
    // An entry whose data stopped short cannot be decoded.
    if (m_bDecoding) {
        m_pQueue->Cut();
    }
    m_bDecoding = false;
    m_state = State::Done;
}

void CPackageStream::OnFinished(const VerifiedDownload* kept) {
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
    m_pQueue->Wait();
    RemoveStagedFiles();
}

void CPackageStream::Decode(Entry& entry, const ZipEntryInfo& info, StoredData& data,
                            std::size_t worker) {
    std::optional<StagedFile> staged;
    try {
        staged = StageEntry(*m_pStaging, info, data, m_buffers[worker], m_bStop, m_check);
    } catch (const std::bad_alloc&) {
        // Not decoded, as any other failure.
    }
    const std::lock_guard<std::mutex> lock(m_lock);
    if (staged) {
        m_strNewest = staged->path;
        entry.staged = std::move(*staged);
    }
    entry.ended = true;
    m_ended.notify_all();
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
