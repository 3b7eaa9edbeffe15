#pragma once
// Fetches ranges of one file over several connections at once, and hands
// their bytes on in order, as one RangeFetch would (net/RangeFetch.h). The
// ranges are cut into pieces of as many ranges as the host takes to a
// request and at most kPieceBytes (a larger range goes to several pieces,
// so that one large entry fills every connection); each connection fetches
// one piece at a time into memory, with RangeFetch's retries, and the pieces
// are handed on in their order once they are whole. Only a few pieces
// beyond the next one to hand on are held, so memory stays bounded. While it
// is not known how the host answers a request for several ranges, such a
// piece goes alone, and only until the host's first answer shows it: a
// host that sends the whole file instead does so once, not once for each
// connection, and what the probe did not fetch is cut again for what the
// host takes. What fits one piece is fetched on the
// calling thread, on the connection it is given.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Error.h"
#include "net/MinimumRate.h"
#include "net/RangeFetch.h"
#include "net/RangedAnswer.h"
#include "platform/http.h"

// Connections to one host at once: a build setting (QUORVIN_CONNECTIONS).
inline constexpr std::size_t kConnections = QUORVIN_CONNECTIONS;
// Each piece waits a round trip for its first byte: pieces this large cost a
// connection little of a long link's time, and the pieces held stay under
// 14 MiB, all of them full where the bytes come faster than they are
// unpacked.
inline constexpr std::uint64_t kPieceBytes = 3 << 19;
// Pieces held at once, those being fetched included.
inline constexpr std::size_t kPiecesHeld = kConnections + 1;

class ConcurrentFetch {
public:
    // `client` is the first connection; the others are made as they are
    // needed.
    ConcurrentFetch(platform::HttpClient& client, std::wstring url, std::uint64_t fileSize,
                    MinimumRate rate, RangeHosts& hosts = RangeHosts::ThisRun());
    ~ConcurrentFetch();
    ConcurrentFetch(const ConcurrentFetch&) = delete;
    ConcurrentFetch& operator=(const ConcurrentFetch&) = delete;

    // Fetches `ranges` (sorted, apart from each other) into `sink`, which is
    // called on this thread only: true once every byte was handed on.
    bool Run(std::vector<platform::ByteRange> ranges, RangeSink& sink,
             const std::atomic<bool>& stop);

    // Why the fetch failed (Stopped, with no message, when the sink took no
    // more), and whether the answer that failed was cut.
    const Error& Failure() const { return m_failure; }
    bool Cut() const { return m_bCut; }

private:
    struct Piece;
    enum class Held { Ready, Failed, Done };

    bool RunHere(const std::vector<platform::ByteRange>& ranges, RangeSink& sink,
                 const std::atomic<bool>& stop);
    void Work(platform::HttpClient& client);
    Piece* TakePiece(bool first);
    bool ProbeIsNext() const;
    std::unique_ptr<Piece> CutPiece();
    void EndPiece(Piece& piece, bool fetched, const RangeFetch& fetch);
    void GiveBack(Piece& piece, const std::vector<platform::ByteRange>& rest);
    Held WaitForFirst(const std::atomic<bool>& stop);
    bool HandOn(const Piece& piece, RangeSink& sink);

    platform::HttpClient& m_client;
    const std::wstring m_strUrl;
    const std::uint64_t m_nFileSize;
    const MinimumRate m_rate;
    RangeHosts& m_hosts;
    std::vector<std::unique_ptr<platform::HttpClient>> m_clients;  // the others

    // Guarded by m_lock.
    std::mutex m_lock;
    std::condition_variable m_changed;  // a piece ended, or one was handed on
    std::vector<platform::ByteRange> m_ranges;
    std::size_t m_nRange = 0;                   // the first range not cut into pieces whole
    std::deque<std::unique_ptr<Piece>> m_held;  // in order, the next to hand on first
    // Buffers of pieces handed on, for the next pieces: memory stays what
    // kPiecesHeld pieces take, however the threads' allocations would lie.
    std::vector<std::vector<char>> m_spare;
    bool m_bProbing = false;  // a piece of several ranges is out to a host not yet known
    Error m_failure;
    bool m_bCut = false;

    std::atomic<bool> m_abort{false};
};
