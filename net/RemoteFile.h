#pragma once
// A file on a web server, read by range: what a reader asks for is fetched
// with a range request (asked again where that fails for a passing reason:
// net/RangeFetch.h) and kept in memory. An archive's directory is read this
// way without the entries before it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ByteSource.h"
#include "base/Error.h"
#include "net/MinimumRate.h"
#include "platform/http.h"

class RemoteFile final : public ByteSource {
public:
    // The file at `url`, which must have `size` bytes; each answer must
    // bring at least `rate`.
    RemoteFile(platform::HttpClient& client, std::wstring url, std::uint64_t size,
               const std::atomic<bool>& stop, MinimumRate rate);

    // Fetches what it does not hold yet; -1 when that fails (Failure says
    // why).
    std::int64_t ReadAt(void* buffer, std::size_t size, std::uint64_t offset) override;
    // Fetches what it does not hold of `spans` in one request, where the
    // host takes several ranges to one; what that fails to bring is fetched
    // as it is read.
    void WillRead(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& spans) override;
    // Fetches `range` now. A server that answers with the whole file instead
    // (status 200) has its answer go to `whole`, when one is given: then
    // false, and WentWhole.
    bool Fetch(platform::ByteRange range, platform::HttpReceiver* whole = nullptr);

    // The bytes fetched so far.
    std::uint64_t Fetched() const { return m_nFetched; }
    bool WentWhole() const { return m_bWhole; }
    // How the request whose answer went to `whole` ended.
    platform::HttpResult WholeResult() const { return m_wholeResult; }
    // Why the last fetch failed.
    const Error& Failure() const { return m_failure; }

private:
    // Whether one span fetched holds all of `size` bytes at `offset`.
    bool Holds(std::uint64_t offset, std::uint64_t size) const;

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
    Error m_failure;
};
