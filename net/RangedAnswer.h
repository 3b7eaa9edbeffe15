#pragma once
// Reads the answer to a request for ranges of a file, and hands on, in order,
// the bytes of it that are still wanted, as far as the answer brings them
// without leaving any out. The answer may be one part (206 with its
// Content-Range), several (206, multipart/byteranges: net/MultipartBody.h) or
// the whole file (200). Hosts answer a request for several ranges in many
// ways (parts merged over the gaps, the first range alone, the whole file),
// so a part need not be one that was asked for: bytes that are not wanted are
// skipped, and a part that leaves wanted bytes out ends what the answer is
// good for. How the answer was shaped and why it ended tell the caller what
// to ask for next (net/RangeFetch.h). Every part must be of a file of the
// size expected, and the answer must keep the minimum rate. A file that
// changed on the server under the reader shows as another size here, or as
// other bytes to whoever checks their digests.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "net/MinimumRate.h"
#include "net/MultipartBody.h"
#include "platform/http.h"

// The bytes that `ranges` cover.
std::uint64_t BytesOf(std::span<const platform::ByteRange> ranges);

// Where the bytes of a ranged answer go.
class RangeSink {
public:
    // The next bytes of the file, which begin `offset` bytes into it: right
    // after the last ones, or at the beginning of the next wanted range.
    // False ends the transfer.
    virtual bool OnRangeBytes(std::uint64_t offset, const char* data, std::size_t size) = 0;

protected:
    ~RangeSink() = default;
};

// What a request asks for, and what its answer may bring.
struct RangeRequest {
    // What is still wanted of the file, sorted and apart from each other; the
    // request asks for the first `asked` of them.
    std::span<const platform::ByteRange> wanted;
    std::size_t asked = 0;
    // Whether an answer with the whole file is read; else it is closed at once.
    bool wholeWanted = false;
};

class RangedAnswer final : public platform::HttpReceiver, MultipartBody::Parts {
public:
    RangedAnswer(RangeRequest request, std::uint64_t fileSize, RangeSink& sink,
                 MinimumRate rate = kMinimumRate);

    bool OnResponse(const platform::HttpAnswer& answer) override;
    bool OnBody(const char* data, std::size_t size) override;

    // Once the request has returned `result`: whether every range asked for
    // was handed on (else Failure says why not).
    bool Finish(platform::HttpResult result);

    enum class Shape {
        None,        // no answer came
        AsAsked,     // 206, each part one that was asked for, in the order asked
        OtherParts,  // 206 with other parts: merged, fewer, or others
        Whole,       // 200, the whole file
        Status,      // another status (Failure().httpStatus)
    };
    Shape Shaped() const { return m_shape; }
    // What was handed on: the wanted ranges handed on whole, and the next
    // wanted byte, in the range after them.
    std::size_t RangesDone() const { return m_nDone; }
    std::uint64_t NextWanted() const { return m_nNext; }
    std::uint64_t BytesHanded() const { return m_nHanded; }
    // The server's Retry-After, in seconds, when it gave one as a number.
    std::optional<std::uint64_t> RetryAfter() const { return m_retryAfter; }
    // Why not all that was asked for was handed on: NoAnswer when no server
    // answered; Refused with the status, or for a whole file that was not
    // wanted; TooSlow; CutShort; Malformed for a part or a framing other than
    // their format says, or for parts that leave wanted bytes out; Mismatch
    // for a part of a file of another size; Stopped when the sink took no
    // more.
    const Error& Failure() const { return m_failure; }

private:
    bool Refuse(Error::Kind kind, std::string reason);
    bool BeginPart(const std::string& contentRange);
    bool BeginPart(platform::ByteRange part);
    std::optional<std::uint64_t> OnPartBegins(const std::string& contentRange) override;
    bool OnPartData(const char* data, std::size_t size) override;
    bool Deliver(const char* data, std::size_t size);
    bool AllWantedHanded() const { return m_nDone == m_request.wanted.size(); }

    const RangeRequest m_request;
    const std::uint64_t m_nFileSize;
    RangeSink& m_sink;
    RateWatch m_rate;

    Shape m_shape = Shape::None;
    bool m_bMultipart = false;
    std::size_t m_nParts = 0;         // parts begun
    std::uint64_t m_nPartOffset = 0;  // where in the file the part's next byte is
    std::uint64_t m_nPartLeft = 0;    // bytes of the part still to come
    std::unique_ptr<MultipartBody> m_pMultipart;

    std::size_t m_nDone = 0;
    std::uint64_t m_nNext = 0;
    std::uint64_t m_nHanded = 0;
    std::optional<std::uint64_t> m_retryAfter;
    Error m_failure;
    bool m_bFailed = false;
};

// The range of a Content-Range header "bytes FIRST-LAST/SIZE", with SIZE; none
// when it is not of that form.
struct ContentRange {
    platform::ByteRange range;
    std::uint64_t size = 0;
};
std::optional<ContentRange> ParseContentRange(std::string_view text);

// A number of seconds as a Retry-After header gives it; none for anything
// else (a date is not taken).
std::optional<std::uint64_t> ParseDelaySeconds(std::string_view text);
