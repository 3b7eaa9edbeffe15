#include "net/ConcurrentFetch.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace {

using platform::ByteRange;

// How often the waiting for pieces looks at the stop flag.
constexpr std::chrono::milliseconds kStopPoll{50};

}  // namespace

struct ConcurrentFetch::Piece final : RangeSink {
    std::vector<ByteRange> ranges;
    std::vector<char> bytes;  // of the ranges, one after the other
    bool probe = false;
    bool ended = false;
    bool fetched = false;

    bool OnRangeBytes(std::uint64_t, const char* data, std::size_t size) override {
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
};

ConcurrentFetch::ConcurrentFetch(platform::HttpClient& client, std::wstring url,
                                 std::uint64_t fileSize, MinimumRate rate, RangeHosts& hosts)
    : m_client(client),
      m_strUrl(std::move(url)),
      m_nFileSize(fileSize),
      m_rate(rate),
      m_hosts(hosts) {}

ConcurrentFetch::~ConcurrentFetch() = default;

bool ConcurrentFetch::Run(std::vector<ByteRange> ranges, RangeSink& sink,
                          const std::atomic<bool>& stop) {
    // One piece needs no other connection, unless it is a probe: a host that
    // turns out to take one range at a time is asked over every connection.
    const bool onePiece =
        BytesOf(ranges) <= kPieceBytes &&
        (ranges.size() == 1 ||
         (m_hosts.Knows(m_strUrl) && ranges.size() <= m_hosts.RangesPerRequest(m_strUrl)));
    if (onePiece) {
        return RunHere(ranges, sink, stop);
    }
    m_ranges = std::move(ranges);
    std::vector<std::thread> workers;
    workers.emplace_back([this] { Work(m_client); });
    for (std::size_t i = 1; i < kConnections; ++i) {
        std::unique_ptr<platform::HttpClient> client = platform::HttpClient::Create();
        if (!client) {
            break;
        }
        platform::HttpClient& connection = *client;
        m_clients.push_back(std::move(client));
        workers.emplace_back([this, &connection] { Work(connection); });
    }
    Held held = Held::Ready;
    while ((held = WaitForFirst(stop)) == Held::Ready) {
        std::unique_ptr<Piece> piece;
        {
            const std::lock_guard<std::mutex> hold(m_lock);
            piece = std::move(m_held.front());
            m_held.pop_front();
        }
        m_changed.notify_all();
        if (!HandOn(*piece, sink)) {
            held = Held::Failed;
            break;
        }
        piece->bytes.clear();
        const std::lock_guard<std::mutex> hold(m_lock);
        m_spare.push_back(std::move(piece->bytes));
    }
    m_abort.store(true);
    m_changed.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
    return held == Held::Done;
}

bool ConcurrentFetch::RunHere(const std::vector<ByteRange>& ranges, RangeSink& sink,
                              const std::atomic<bool>& stop) {
    RangeFetch fetch(m_client, m_strUrl, m_nFileSize, m_rate, m_hosts);
    const bool fetched = fetch.Run(ranges, sink, stop);
    m_failure = fetch.Failure();
    m_bCut = fetch.Cut();
    return fetched;
}

// Fetches pieces on `client`, one after the other, until none is left or
// the fetch ends.
void ConcurrentFetch::Work(platform::HttpClient& client) {
    while (Piece* piece = TakePiece(&client == &m_client)) {
        RangeFetch fetch(client, m_strUrl, m_nFileSize, m_rate, m_hosts);
        // A probe ends once the host is known: what it did not fetch goes
        // back to be cut into pieces for what the host takes.
        const bool fetched = piece->probe ? fetch.RunUntilHostKnown(piece->ranges, *piece, m_abort)
                                          : fetch.Run(piece->ranges, *piece, m_abort);
        EndPiece(*piece, fetched, fetch);
        if (!fetched) {
            return;
        }
    }
}

// The next piece to fetch, once there is room for it; none when there is
// nothing more to fetch, or the fetch ends. While a probe is out, what it
// leaves may come back to be cut for every connection. A probe goes over the
// first connection, which is open already and has the larger window.
ConcurrentFetch::Piece* ConcurrentFetch::TakePiece(bool first) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [this, first] {
        return m_abort.load() ||
               (!m_bProbing && (m_nRange == m_ranges.size() ||
                                (m_held.size() < kPiecesHeld && (first || !ProbeIsNext()))));
    });
    if (m_abort.load() || m_nRange == m_ranges.size()) {
        return nullptr;
    }
    m_held.push_back(CutPiece());
    return m_held.back().get();
}

// Whether the next piece cut would be a probe: several ranges to a host not
// yet known (as CutPiece cuts them).
bool ConcurrentFetch::ProbeIsNext() const {
    return !m_hosts.Knows(m_strUrl) && m_ranges.size() - m_nRange > 1 &&
           m_ranges[m_nRange].last - m_ranges[m_nRange].first + 1 < kPieceBytes;
}

// Cuts the next piece off the ranges not yet cut: as many ranges as the host
// takes, up to kPieceBytes.
std::unique_ptr<ConcurrentFetch::Piece> ConcurrentFetch::CutPiece() {
    auto piece = std::make_unique<Piece>();
    const std::size_t most = m_hosts.RangesPerRequest(m_strUrl);
    std::uint64_t room = kPieceBytes;
    while (m_nRange < m_ranges.size() && piece->ranges.size() < most && room > 0) {
        ByteRange& range = m_ranges[m_nRange];
        const std::uint64_t bytes = range.last - range.first + 1;
        if (bytes <= room) {
            piece->ranges.push_back(range);
            room -= bytes;
            ++m_nRange;
        } else {
            piece->ranges.push_back({range.first, range.first + room - 1});
            range.first += room;
            room = 0;
        }
    }
    if (!m_spare.empty()) {
        piece->bytes = std::move(m_spare.back());
        m_spare.pop_back();
    }
    piece->bytes.reserve(static_cast<std::size_t>(kPieceBytes));
    piece->probe = piece->ranges.size() > 1 && !m_hosts.Knows(m_strUrl);
    m_bProbing = piece->probe;
    return piece;
}

void ConcurrentFetch::EndPiece(Piece& piece, bool fetched, const RangeFetch& fetch) {
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        piece.ended = true;
        piece.fetched = fetched;
        if (piece.probe) {
            m_bProbing = false;
            if (fetched) {
                GiveBack(piece, fetch.Unfetched());
            }
        }
        // The first failure is the one that counts; those it brought about
        // by ending the fetch say nothing.
        if (!fetched && !m_abort.exchange(true)) {
            m_failure = fetch.Failure();
            m_bCut = fetch.Cut();
        }
    }
    m_changed.notify_all();
}

// Leaves `piece` the ranges it fetched and puts those it did not, `rest`,
// back before the ranges not yet cut: no piece was cut after it.
void ConcurrentFetch::GiveBack(Piece& piece, const std::vector<ByteRange>& rest) {
    if (rest.empty()) {
        return;
    }
    const std::size_t kept = piece.ranges.size() - rest.size();
    std::vector<ByteRange> fetched(piece.ranges.begin(),
                                   piece.ranges.begin() + static_cast<std::ptrdiff_t>(kept));
    const ByteRange& split = piece.ranges[kept];
    if (rest.front().first > split.first) {
        fetched.push_back({split.first, rest.front().first - 1});
    }
    piece.ranges = std::move(fetched);
    m_ranges.insert(m_ranges.begin() + static_cast<std::ptrdiff_t>(m_nRange), rest.begin(),
                    rest.end());
}

// Waits until the next piece to hand on has ended: Ready when it was
// fetched (also after a later piece failed: what came before a failure is
// kept), Failed when it was not or the fetch was stopped, Done when no piece
// is left.
ConcurrentFetch::Held ConcurrentFetch::WaitForFirst(const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        if (stop.load() && !m_abort.exchange(true)) {
            m_failure = Error(Error::Kind::Stopped, "");
            m_changed.notify_all();
        }
        if (!m_held.empty() && m_held.front()->ended) {
            return m_held.front()->fetched ? Held::Ready : Held::Failed;
        }
        if (m_held.empty()) {
            if (m_abort.load()) {
                return Held::Failed;
            }
            if (m_nRange == m_ranges.size()) {
                return Held::Done;
            }
        }
        m_changed.wait_for(lock, kStopPoll);
    }
}

bool ConcurrentFetch::HandOn(const Piece& piece, RangeSink& sink) {
    const char* data = piece.bytes.data();
    for (const ByteRange& range : piece.ranges) {
        const auto size = static_cast<std::size_t>(range.last - range.first + 1);
        if (!sink.OnRangeBytes(range.first, data, size)) {
            const std::lock_guard<std::mutex> hold(m_lock);
            if (!m_abort.exchange(true)) {
                m_failure = Error(Error::Kind::Stopped, "");
            }
            return false;
        }
        data += size;
    }
    return true;
}
