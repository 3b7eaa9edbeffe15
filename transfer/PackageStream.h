#pragma once
// Unpacks a ZIP package while it downloads. The download offers the body as
// it arrives; the stream reads each entry's local header from it, and a pool
// of threads decodes the entry, as its data arrives, into a staged file beside
// the entry's place. Nothing is moved into place here: the extractor does that
// once the whole package has arrived and the directory at its end confirms
// the entry (CZipExtractor::Unzip). Every staged file that nobody takes goes
// with the stream, and with a download that is not kept.
//
// The data of an entry that the stream decodes goes to the decoding only: the
// package's file has a gap there, so that most of a package is never written
// to the disk, nor deleted from it. The staged files go on their way to the
// disk as they are decoded, and a thread of the stream has the storage device
// keep them now and then: the sync before the manifest is replaced then finds
// little left to wait for.
//
// Entries that cannot be read ahead of the directory (sizes only after the
// data, encryption, another method) and everything after them are left to the
// extractor, as is the rest of a package whose decoding falls far behind its
// download. Memory stays bounded whatever the package's size: a fixed number
// of data blocks wait for decoding, and each thread has one set of buffers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transfer/FileDownloader.h"
#include "transfer/WorkerPool.h"

// An entry that the stream decoded, as its local header describes it.
struct StagedEntry {
    unsigned method = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint32_t crc = 0;
    // The staged file; empty when the entry could not be decoded (its data
    // is then nowhere).
    std::wstring temporary;
};

class CPackageStream final : public DownloadSink {
public:
    // The stream of the package that downloads to `archivePath`, to be
    // unpacked into `targetFolder` (both full paths).
    CPackageStream(std::wstring archivePath, std::wstring targetFolder);
    // Stops the decoding and removes every staged file that was not taken.
    ~CPackageStream();
    CPackageStream(const CPackageStream&) = delete;
    CPackageStream& operator=(const CPackageStream&) = delete;

    Portion OnArrived(const char* data, std::size_t size) override;
    void OnFinished(bool kept) override;

    // Whether this is the stream of `archivePath` for `targetFolder`, and the
    // package arrived whole and was kept.
    bool Delivered(const std::wstring& archivePath, const std::wstring& targetFolder) const;
    // Gives up the decoding: entries not yet decoded fail. Any thread.
    void Stop();
    // Stops, waits for what decodes, and removes every staged file not taken.
    void Discard();
    // The entry whose data begins `dataOffset` bytes into the package, once
    // its decoding has ended; none when the stream did not take its data on
    // (the package's file holds it then). The caller takes its staged file
    // over.
    std::optional<StagedEntry> Take(std::uint64_t dataOffset);
    // The threads that decode; the extractor gives them the rest.
    WorkerPool& Pool() { return *m_pPool; }

private:
    struct Entry;
    class EntryData;
    enum class State { Header, Data, Done };

    // The download's thread: reading the stream.
    void BeginEntry();
    void Feed(const char* data, std::size_t size);
    void EndEntryData();
    // Takes an empty block into m_filling once the decoding frees one; false
    // when the stream was stopped.
    bool TakeBlock(std::unique_lock<std::mutex>& lock);
    // Hands the block being filled to the current entry.
    void PassBlock();
    // Leaves the rest of the package to the extractor.
    void Abandon();

    // A pool thread: decoding one entry.
    void Decode(Entry& entry, std::size_t worker);
    // The flushing thread, until the package has arrived or the stream stops.
    void FlushNewest();
    void RemoveStagedFiles();

    const std::wstring m_strArchive;
    const std::wstring m_strFolder;
    std::wstring m_strBase;  // the folder with a separator at its end

    // Only on the download's thread.
    State m_state = State::Header;
    std::vector<unsigned char> m_header;
    std::size_t m_nHeaderSize = 0;              // what the header being read takes in all
    std::uint64_t m_nOffset = 0;                // bytes of the package read so far
    std::uint64_t m_nLeft = 0;                  // data of the current entry still to come
    Entry* m_pCurrent = nullptr;                // the entry whose data comes; none when skipped
    std::vector<char> m_filling;                // the block that the current entry's data fills
    std::optional<std::wstring> m_madeFolders;  // of the last entry placed

    // Guarded by m_lock.
    mutable std::mutex m_lock;
    std::condition_variable m_data;   // a block came for an entry, or its data ended
    std::condition_variable m_room;   // a block is free, or an entry's decoding ended
    std::condition_variable m_ended;  // an entry's decoding ended
    std::condition_variable m_over;   // the package arrived, or the stream stops
    std::map<std::uint64_t, std::unique_ptr<Entry>> m_entries;  // by data offset
    std::vector<std::vector<char>> m_free;                      // blocks to fill again
    std::size_t m_nBlocks = 0;                                  // blocks made
    std::size_t m_nUnfinished = 0;  // entries whose decoding has not ended
    bool m_bFinished = false;
    bool m_bKept = false;
    std::wstring m_strNewest;  // the staged file whose write-back started last

    std::atomic<bool> m_bStop{false};
    std::vector<std::vector<char>> m_buffers;  // each pool thread's
    std::unique_ptr<WorkerPool> m_pPool;
    std::thread m_flusher;
};
