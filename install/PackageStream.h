#pragma once
// Unpacks a ZIP package while it downloads. The download offers the body as
// it arrives; the stream reads each entry's local header from it, and a pool
// of threads decodes the entry, as its data arrives, into a file of the
// package's staging folder (install/Verification.h). Nothing here touches
// the game folder's tree: the extractor puts each staged file into place once
// the whole package has matched its digest and the directory at its end
// confirms the entry (CZipExtractor::Unzip). A download that is not kept
// takes the staging folder, and all it holds, with it.
//
// The data of an entry that the stream decodes goes to the decoding only: the
// package's file has a gap there, so that most of a package is never written
// to the disk, nor deleted from it. The staged files go on their way to the
// disk as they are decoded, and a thread of the stream has the storage device
// keep them now and then: the syncs that make them durable once they are in
// place (install/DurableFiles.h) then find little left to wait for. The
// staging folder is made for the first entry that is decoded: a package that
// is not fetched, or holds nothing to decode, leaves the game folder as it
// was.
//
// Entries that cannot be read ahead of the directory (sizes only after the
// data, encryption, another method) and everything after them are left to the
// extractor, as is the rest of a package whose decoding falls far behind its
// download; so are entries larger than what may be staged before the package
// is verified (StagingAllowance). Memory stays bounded whatever the package's
// size: a fixed number of data blocks wait for decoding, and each thread has
// one set of buffers.
#include <atomic>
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

#include "archive/ZipEntry.h"
#include "base/WorkerPool.h"
#include "install/DecodeQueue.h"
#include "install/DownloadSink.h"
#include "install/Staging.h"
#include "install/Verification.h"

struct ZipLocalHeader;

class CPackageStream final : public DownloadSink {
public:
    // The stream of the package that downloads to `archivePath`, to be
    // unpacked into `targetFolder` (both full paths); `unpacked` is what the
    // manifest says the package unpacks to, when it says, and `check` how
    // each entry's data is checked as it is decoded.
    CPackageStream(std::wstring archivePath, std::wstring targetFolder,
                   std::optional<std::uint64_t> unpacked = std::nullopt,
                   DataCheck check = DataCheck::Crc);
    // Stops the decoding and removes the staging folder with every staged
    // file that was not taken.
    ~CPackageStream();
    CPackageStream(const CPackageStream&) = delete;
    CPackageStream& operator=(const CPackageStream&) = delete;

    // Whether it can decode anything: its pool has threads. One that cannot
    // takes nothing over; nor does one whose staging folder cannot be made.
    bool CanDecode() const;

    Portion OnArrived(const char* data, std::size_t size) override;
    void OnFinished(const VerifiedDownload* kept) override;

    // Whether this is the stream of `package` for `targetFolder`, and the
    // package arrived whole and was kept.
    bool Delivered(const VerifiedDownload& package, const std::wstring& targetFolder) const;
    // Gives up the decoding: entries not yet decoded fail. Any thread.
    void Stop();
    // Stops, waits for what decodes, and removes the staging folder with
    // every staged file not taken.
    void Discard();
    // The entry whose local header begins `localHeaderOffset` bytes into the
    // package, once its decoding has ended; none when the stream did not
    // take its data on (the package's file holds it then). Its path is empty
    // when it could not be decoded: its data is then nowhere.
    std::optional<StagedFile> Take(std::uint64_t localHeaderOffset);
    // The threads that decode; the extractor gives them the rest.
    WorkerPool& Pool() { return *m_pPool; }

private:
    struct Entry;
    enum class State { Header, Data, Done };

    // The download's thread: reading the stream.
    void BeginEntry();
    // Has the entry whose local header begins at `headerOffset` decoded as
    // its data comes; false when the stream gave up.
    bool TakeOn(std::uint64_t headerOffset, const ZipLocalHeader& header);
    // Makes the staging folder unless there is one; whether there is. Under
    // m_lock.
    bool MadeStaging();
    void EndEntryData();
    // Leaves the rest of the package to the extractor.
    void Abandon();

    // A pool thread: decoding one entry.
    void Decode(Entry& entry, const ZipEntryInfo& info, StoredData& data, std::size_t worker);
    // The flushing thread, until the package has arrived or the stream stops.
    void FlushNewest();
    void RemoveStagedFiles();

    const std::wstring m_strArchive;
    const std::wstring m_strFolder;
    const DataCheck m_check;

    // Only on the download's thread.
    State m_state = State::Header;
    std::vector<unsigned char> m_header;
    std::size_t m_nHeaderSize = 0;  // what the header being read takes in all
    std::uint64_t m_nOffset = 0;    // bytes of the package read so far
    std::uint64_t m_nLeft = 0;      // data of the current entry still to come
    bool m_bDecoding = false;       // the current entry's data goes to the decoding
    StagingAllowance m_allowance;

    // Guarded by m_lock.
    mutable std::mutex m_lock;
    std::condition_variable m_ended;  // an entry's decoding ended
    std::condition_variable m_over;   // the package arrived, or the stream stops
    std::map<std::uint64_t, std::unique_ptr<Entry>> m_entries;  // by local header offset
    bool m_bFinished = false;
    bool m_bKept = false;
    std::wstring m_strNewest;  // the staged file whose write-back started last

    std::atomic<bool> m_bStop{false};
    // Made on the download's thread before the first entry is decoded into
    // it; gone once nothing decodes.
    std::unique_ptr<StagingFolder> m_pStaging;
    std::vector<std::vector<char>> m_buffers;  // each pool thread's
    std::unique_ptr<WorkerPool> m_pPool;
    std::unique_ptr<DecodeQueue> m_pQueue;  // feeds the pool
    std::thread m_flusher;
};
