#pragma once
// HTTP(S) GET requests. The client talks HTTP: it connects, follows redirects,
// keeps the timeouts and hands what the server answers to a receiver, which
// decides what becomes of the body. A request may ask for ranges of the body;
// what the answer's headers say of them is the receiver's to judge. One
// client keeps its connections open from one request to the next.
//
// Every client keeps the same rules: the system's proxy settings and trust
// store, redirects followed (at most 10, never from https to http), a connect
// timeout of 2000 ms, 3 connect attempts, a transfer that receives nothing
// for kHttpSilenceLimit fails, the application's name as user agent, nothing
// cached.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace platform {

// A transfer that receives nothing for this long fails; so does the connect
// that takes longer. A receiver that holds a transfer up counts as silence.
inline constexpr std::chrono::milliseconds kHttpSilenceLimit{2000};

// A stretch of a body, its first and its last byte included.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;

    bool operator==(const ByteRange&) const = default;
};

// What the answer that counts says of its body.
struct HttpAnswer {
    std::uint32_t status = 0;
    std::optional<std::uint64_t> length;  // the announced length, when given
    std::string contentType;              // the Content-Type header, when given
    std::string contentRange;             // the Content-Range header, when given
    std::string retryAfter;               // the Retry-After header, when given
};

// Receives one response: its status once, then its body as it arrives.
class HttpReceiver {
public:
    // The answer that counts has come (interim answers and redirects that are
    // followed never reach the receiver). False ends the transfer.
    virtual bool OnResponse(const HttpAnswer& answer) = 0;
    // The next bytes of the body, in order. False ends the transfer.
    virtual bool OnBody(const char* data, std::size_t size) = 0;

protected:
    ~HttpReceiver() = default;
};

enum class HttpResult {
    Complete,    // the whole body arrived
    Cut,         // the connection ended before the whole body had arrived
    NoResponse,  // no answer came: connection, name lookup, security or redirect failure
    Failed,      // the transfer broke off after the answer began (read error, timeout)
    Stopped      // the receiver or the stop flag ended it
};

class HttpClient {
public:
    // The system's client; null when it cannot be set up.
    static std::unique_ptr<HttpClient> Create();
    virtual ~HttpClient() = default;

    // Runs one GET of `url` to its end, for the body's `ranges` when there
    // are any (a Range header; the server may answer with the whole body).
    // Returns soon (within a few hundredths of a second) after `stop` is set.
    // Callable from any thread, one request at a time.
    virtual HttpResult Get(const std::wstring& url, HttpReceiver& receiver,
                           const std::atomic<bool>& stop,
                           std::span<const ByteRange> ranges = {}) = 0;
};

// The value of a Range header for `ranges`: "bytes=0-99,200-299".
std::string RangeHeaderValue(std::span<const ByteRange> ranges);

}  // namespace platform
