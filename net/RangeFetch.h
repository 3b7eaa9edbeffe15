#pragma once
// Fetches ranges of one file over as many requests as its host needs, and
// hands their bytes on in order. Several ranges go to one request while the
// host answers such requests as asked; a host that answers them otherwise
// (the whole file, 416, 501, fewer or merged parts) is asked for one range at
// a time from then on, for the rest of the run, and what its answer brought
// is kept. A failure that may pass (no answer, a cut, a stall, 5xx, 429) asks
// again from the first byte still wanted, a few times, after growing pauses
// or the server's Retry-After; one that persists, an answer too slow, or a
// file of another size ends the fetch.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/Error.h"
#include "net/MinimumRate.h"
#include "net/RangedAnswer.h"
#include "platform/http.h"

// Never more ranges in one request than the strictest hosts take (one
// answers 416 past 32).
inline constexpr std::size_t kMostRangesPerRequest = 32;
// Requests for the same bytes, the first included, before a failure that may
// pass counts as one that persists; between them pauses that double from the
// first. A Retry-After of more than the longest pause ends the fetch.
inline constexpr int kMostAttempts = 5;
inline constexpr std::chrono::milliseconds kFirstRetryPause{250};
inline constexpr std::chrono::seconds kLongestRetryPause{10};

// What each host was found to serve, for the rest of the run.
class RangeHosts {
public:
    static RangeHosts& ThisRun();

    // How many ranges one request to the host of `url` may ask for.
    std::size_t RangesPerRequest(const std::wstring& url) const;
    // Whether it is known how the host of `url` answers a request for
    // several ranges.
    bool Knows(const std::wstring& url) const;
    // The host of `url` answered a request for several ranges as asked, or
    // otherwise.
    void TakesSeveralRanges(const std::wstring& url);
    void TakesOneRangeOnly(const std::wstring& url);

private:
    mutable std::mutex m_lock;
    // By scheme and authority: true for a host that takes several ranges.
    std::map<std::wstring, bool> m_known;
};

class RangeFetch {
public:
    // The file at `url` must have `fileSize` bytes; each answer must bring
    // at least `rate`.
    RangeFetch(platform::HttpClient& client, std::wstring url, std::uint64_t fileSize,
               MinimumRate rate, RangeHosts& hosts = RangeHosts::ThisRun());

    // Fetches `ranges` (sorted, apart from each other) into `sink`: true once
    // every byte of them was handed on. When `whole` is given, an answer with
    // the whole file goes to it instead: then false, and WentWhole.
    bool Run(std::vector<platform::ByteRange> ranges, RangeSink& sink,
             const std::atomic<bool>& stop, platform::HttpReceiver* whole = nullptr);
    // As Run, but true as soon as it is known how the host answers a request
    // for several ranges: Unfetched then holds what is still wanted.
    bool RunUntilHostKnown(std::vector<platform::ByteRange> ranges, RangeSink& sink,
                           const std::atomic<bool>& stop);
    const std::vector<platform::ByteRange>& Unfetched() const { return m_unfetched; }

    // Why the fetch failed (Stopped, with no message, when the sink took no
    // more), and whether its last answer was cut.
    const Error& Failure() const { return m_failure; }
    bool Cut() const { return m_bCut; }
    bool WentWhole() const { return m_bWentWhole; }
    // How the request whose answer went to `whole` ended.
    platform::HttpResult WholeResult() const { return m_wholeResult; }

private:
    enum class Step { Next, FewerRanges, Again, End };
    Step StepAfter(const RangedAnswer& answer, const RangeRequest& request, bool complete) const;
    bool PauseBeforeAttempt(int attempt, const RangedAnswer& answer, const std::atomic<bool>& stop);
    bool Fetch(std::vector<platform::ByteRange> ranges, RangeSink& sink,
               const std::atomic<bool>& stop, platform::HttpReceiver* whole, bool untilKnown);

    platform::HttpClient& m_client;
    const std::wstring m_strUrl;
    const std::uint64_t m_nFileSize;
    const MinimumRate m_rate;
    RangeHosts& m_hosts;
    bool m_bWholeRead = false;  // an answer with the whole file was read once
    std::vector<platform::ByteRange> m_unfetched;
    Error m_failure;
    bool m_bCut = false;
    bool m_bWentWhole = false;
    platform::HttpResult m_wholeResult = platform::HttpResult::NoResponse;
};
