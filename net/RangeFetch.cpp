#include "net/RangeFetch.h"

#include <algorithm>
#include <span>
#include <thread>
#include <utility>

#include "net/RangeOrWhole.h"

namespace {

using platform::ByteRange;
using Shape = RangedAnswer::Shape;

// An answer that hands on this much, or all that was asked, made headway:
// the count of attempts begins again.
constexpr std::uint64_t kHeadway = 1 << 20;
constexpr std::chrono::milliseconds kPauseSlice{50};

// The scheme and authority of `url`: what the hosts are known by.
std::wstring HostOf(const std::wstring& url) {
    const std::size_t scheme = url.find(L"://");
    const std::size_t authority = scheme == std::wstring::npos ? 0 : scheme + 3;
    return url.substr(0, url.find_first_of(L"/?#", authority));
}

// Statuses of a state that passes: a request timeout, too many requests, a
// server or gateway that is overloaded or failed for now. 501 and 505 say
// what the server cannot do at all.
bool PassingStatus(std::uint32_t status) {
    return status == 408 || status == 429 || (status >= 500 && status != 501 && status != 505);
}

}  // namespace

RangeHosts& RangeHosts::ThisRun() {
    static RangeHosts hosts;
    return hosts;
}

std::size_t RangeHosts::RangesPerRequest(const std::wstring& url) const {
    const std::lock_guard<std::mutex> hold(m_lock);
    const auto known = m_known.find(HostOf(url));
    return known != m_known.end() && !known->second ? 1 : kMostRangesPerRequest;
}

bool RangeHosts::Knows(const std::wstring& url) const {
    const std::lock_guard<std::mutex> hold(m_lock);
    return m_known.contains(HostOf(url));
}

void RangeHosts::TakesSeveralRanges(const std::wstring& url) {
    const std::lock_guard<std::mutex> hold(m_lock);
    // One answer otherwise than asked outweighs any number as asked.
    m_known.emplace(HostOf(url), true);
}

void RangeHosts::TakesOneRangeOnly(const std::wstring& url) {
    const std::lock_guard<std::mutex> hold(m_lock);
    m_known[HostOf(url)] = false;
}

RangeFetch::RangeFetch(platform::HttpClient& client, std::wstring url, std::uint64_t fileSize,
                       MinimumRate rate, RangeHosts& hosts)
    : m_client(client),
      m_strUrl(std::move(url)),
      m_nFileSize(fileSize),
      m_rate(rate),
      m_hosts(hosts) {}

bool RangeFetch::Run(std::vector<ByteRange> ranges, RangeSink& sink, const std::atomic<bool>& stop,
                     platform::HttpReceiver* whole) {
    return Fetch(std::move(ranges), sink, stop, whole, false);
}

bool RangeFetch::RunUntilHostKnown(std::vector<ByteRange> ranges, RangeSink& sink,
                                   const std::atomic<bool>& stop) {
    return Fetch(std::move(ranges), sink, stop, nullptr, true);
}

bool RangeFetch::Fetch(std::vector<ByteRange> ranges, RangeSink& sink,
                       const std::atomic<bool>& stop, platform::HttpReceiver* whole,
                       bool untilKnown) {
    std::size_t first = 0;  // the first range not yet handed on whole
    int attempt = 0;
    while (first < ranges.size()) {
        if (untilKnown && m_hosts.Knows(m_strUrl)) {
            m_unfetched.assign(ranges.begin() + static_cast<std::ptrdiff_t>(first), ranges.end());
            return true;
        }
        if (stop.load()) {
            m_failure = Error(Error::Kind::Stopped, "");
            return false;
        }
        const std::span<const ByteRange> rest = std::span(ranges).subspan(first);
        RangeRequest request;
        request.wanted = rest;
        request.asked = std::min(rest.size(), m_hosts.RangesPerRequest(m_strUrl));
        // The whole file is worth reading once, when most of it is wanted.
        request.wholeWanted = whole == nullptr && !m_bWholeRead && BytesOf(rest) > m_nFileSize / 2;
        RangedAnswer ranged(request, m_nFileSize, sink, m_rate);
        RangeOrWhole answer(ranged, whole);
        const platform::HttpResult result =
            m_client.Get(m_strUrl, answer, stop, rest.first(request.asked));
        if (answer.WentWhole()) {
            m_bWentWhole = true;
            m_wholeResult = result;
            return false;
        }
        const bool complete = ranged.Finish(result);
        m_bCut = result == platform::HttpResult::Cut;
        m_bWholeRead = m_bWholeRead || (ranged.Shaped() == Shape::Whole && request.wholeWanted);
        // What came is kept: the next request begins at the first byte still
        // wanted.
        first += ranged.RangesDone();
        if (first < ranges.size()) {
            ranges[first].first = ranged.NextWanted();
        }
        if (complete || ranged.BytesHanded() >= kHeadway) {
            attempt = 0;
        }
        const Step step = StepAfter(ranged, request, complete);
        if (complete && request.asked > 1 && ranged.Shaped() == Shape::AsAsked) {
            m_hosts.TakesSeveralRanges(m_strUrl);
        }
        if (step == Step::FewerRanges) {
            m_hosts.TakesOneRangeOnly(m_strUrl);
        } else if (step == Step::End ||
                   (step == Step::Again &&
                    (++attempt >= kMostAttempts || !PauseBeforeAttempt(attempt, ranged, stop)))) {
            m_failure = stop.load() ? Error(Error::Kind::Stopped, "") : ranged.Failure();
            return false;
        }
    }
    return true;
}

RangeFetch::Step RangeFetch::StepAfter(const RangedAnswer& answer, const RangeRequest& request,
                                       bool complete) const {
    const bool several = request.asked > 1;
    const Shape shape = answer.Shaped();
    if (complete) {
        return several && shape != Shape::AsAsked ? Step::FewerRanges : Step::Next;
    }
    const Error& failure = answer.Failure();
    if (failure.kind == Error::Kind::TooSlow || failure.kind == Error::Kind::Mismatch ||
        failure.kind == Error::Kind::Stopped) {
        return Step::End;
    }
    if (shape == Shape::Status && PassingStatus(failure.httpStatus)) {
        return Step::Again;
    }
    if (several && (shape != Shape::AsAsked || failure.kind == Error::Kind::Malformed)) {
        return Step::FewerRanges;
    }
    if (failure.kind == Error::Kind::NoAnswer || failure.kind == Error::Kind::CutShort) {
        return Step::Again;
    }
    return Step::End;
}

// Waits before the next attempt: twice as long as before it, or as long as the
// server asks. False when told to stop, or asked to wait too long.
bool RangeFetch::PauseBeforeAttempt(int attempt, const RangedAnswer& answer,
                                    const std::atomic<bool>& stop) {
    std::chrono::milliseconds pause = kFirstRetryPause * (1 << (attempt - 1));
    if (const std::optional<std::uint64_t> asked = answer.RetryAfter()) {
        if (*asked > static_cast<std::uint64_t>(kLongestRetryPause.count())) {
            return false;
        }
        pause = std::max<std::chrono::milliseconds>(pause, std::chrono::seconds(*asked));
    }
    pause = std::min<std::chrono::milliseconds>(pause, kLongestRetryPause);
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kPauseSlice);
    }
    return !stop.load();
}
