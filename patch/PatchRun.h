#pragma once
// One patch, from its plan to its last entry: the bytes of the answers to the
// range requests, in order, are routed to the entries they belong to; each
// entry's local header is checked against the verified directory, its data
// fed to a decode queue, decoded (into a file of its own that notes where it
// stands, for an entry that may be resumed), confirmed against its SHA-256
// and committed as soon as it is. An entry fetched by chunk gets only the
// deflated bytes of the chunks its installed file lacks: each is inflated
// alone and checked against its SHA-256, the others are copied from the
// installed file, and the new file is confirmed whole as any other. The record of what is installed
// is told of each file committed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/ChunkTable.h"
#include "archive/ZipDecoder.h"
#include "base/WorkerPool.h"
#include "install/DecodeQueue.h"
#include "install/ResumeStore.h"
#include "install/Staging.h"
#include "install/Verification.h"
#include "net/RangedAnswer.h"
#include "patch/PatchPlan.h"
#include "patch/RecordKeeper.h"

class PatchRun final : public RangeSink {
public:
    PatchRun(const VerifiedDirectory& directory, std::string package, const std::wstring& folder,
             PatchPlan& plan, RecordKeeper& record, const ResumeStore& resume, WorkerPool& pool,
             const std::atomic<bool>& stop);
    // The decoding uses what is here: it ends first.
    ~PatchRun();
    PatchRun(const PatchRun&) = delete;
    PatchRun& operator=(const PatchRun&) = delete;

    bool Ready() const { return m_staging.Made(); }

    // The next bytes of an answer, in order.
    bool OnRangeBytes(std::uint64_t offset, const char* data, std::size_t size) override;
    // No more bytes come: an entry whose bytes stopped short cannot be
    // decoded.
    void EndFetch();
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
    bool TakeChunked(PatchEntry& entry, std::uint64_t& offset, const char*& data,
                     std::size_t& size);
    bool BeginEntry(PatchEntry& entry);
    bool TakeHeader(PatchEntry& entry, const char*& data, std::size_t& size, bool* complete);
    bool TakeData(const char*& data, std::size_t& size);
    bool BeginData(PatchEntry& entry);
    void Decode(PatchEntry& entry, std::uint64_t dataOffset, StoredData& data, std::size_t worker);
    std::optional<StagedFile> DecodeNoted(PatchEntry& entry, std::uint64_t dataOffset,
                                          StoredData& data, std::vector<char>& buffer);
    std::optional<StagedFile> BuildChunked(const PatchEntry& entry, StoredData& data,
                                           std::vector<char>& buffer);
    std::unique_ptr<platform::File> ChunkedTarget(const PatchEntry& entry, ChunkWindow& window,
                                                  std::wstring* path);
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
    std::size_t m_nSpan = 0;         // of an entry fetched by chunk: the span that comes now
    std::uint64_t m_nSpanTaken = 0;  // and how much of it came

    std::atomic<bool> m_bFailed{false};
    std::atomic<bool> m_bCutShort{false};  // an answer ended in the middle of an entry
    std::atomic<bool> m_bNotWritten{false};
    std::atomic<std::size_t> m_nDone{0};
};
