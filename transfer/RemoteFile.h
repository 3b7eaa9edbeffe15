#pragma once
// A file on a web server, read by range: what a reader asks for is fetched
// with a range request and kept in memory. An archive's directory is read
// this way without the entries before it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/http.h"
#include "transfer/Timing.h"
#include "transfer/ZipReader.h"

class RemoteFile final : public ByteSource {
public:
    // The file at `url`, which must have `size` bytes; each answer is held
    // to `rate`.
    RemoteFile(platform::HttpClient& client, std::wstring url, std::uint64_t size,
               const std::atomic<bool>& stop, MinimumRate rate);

    // Fetches what it does not hold yet; -1 when that fails (Status and
    // Failure say why).
    std::int64_t ReadAt(void* buffer, std::size_t size, std::uint64_t offset) override;
    // Fetches `range` now. A server that answers with the whole file instead
    // (status 200) has its answer go to `whole`, when one is given: then
    // false, and WentWhole.
    bool Fetch(platform::ByteRange range, platform::HttpReceiver* whole = nullptr);

    // The bytes fetched so far.
    std::uint64_t Fetched() const { return m_nFetched; }
    bool WentWhole() const { return m_bWhole; }
    // How the request whose answer went to `whole` ended.
    platform::HttpResult WholeResult() const { return m_wholeResult; }
    // Of the last fetch that failed: 0 when no server answered, the status of
    // an answer that was not 200 or 206, else 1; and why.
    std::uint32_t Status() const { return m_nStatus; }
    const std::string& Failure() const { return m_strFailure; }

private:
    struct Span {
        std::uint64_t first = 0;
        std::string bytes;
    };

    platform::HttpClient& m_client;
    const std::wstring m_strUrl;
    const std::uint64_t m_nSize;
    const std::atomic<bool>& m_stop;
    const MinimumRate m_rate;
    std::vector<Span> m_spans;  // what was fetched, in the order fetched
    std::uint64_t m_nFetched = 0;
    bool m_bWhole = false;
    platform::HttpResult m_wholeResult = platform::HttpResult::NoResponse;
    std::uint32_t m_nStatus = 0;
    std::string m_strFailure;
};

// Receives an answer to a request for ranges: in `ranged`, or in `whole`
// when one is given and the server sends the whole file (status 200). It
// notes the status either way, and ends a ranged answer that falls below
// `rate` as a whole download ends (`whole` watches its own).
class RangeOrWhole final : public platform::HttpReceiver {
public:
    RangeOrWhole(platform::HttpReceiver& ranged, platform::HttpReceiver* whole, MinimumRate rate)
        : m_ranged(ranged), m_pWhole(whole), m_rate(rate) {}

    bool OnResponse(const platform::HttpAnswer& answer) override;
    bool OnBody(const char* data, std::size_t size) override;

    bool WentWhole() const { return m_bWhole; }
    // The status of the answer; 0 before one came.
    std::uint32_t Status() const { return m_nStatus; }
    // Why this receiver ended the answer itself; empty when it did not.
    const std::string& Failure() const { return m_strFailure; }

private:
    platform::HttpReceiver& m_ranged;
    platform::HttpReceiver* const m_pWhole;
    RateWatch m_rate;
    bool m_bWhole = false;
    std::uint32_t m_nStatus = 0;
    std::string m_strFailure;
};

// What a failed request for ranges counts as: 0 when no server answered,
// the status of an answer that was neither 200 nor 206, else 1.
std::uint32_t RangeFailureStatus(platform::HttpResult result, std::uint32_t answered);
