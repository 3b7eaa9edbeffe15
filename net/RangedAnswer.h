#pragma once
// Reads the answer to a request for ranges of a file: one part (206 with its
// Content-Range), several (206, multipart/byteranges: net/MultipartBody.h),
// or the whole file (200, from a server that does not serve ranges). It is
// strict: every part must be one that was asked for, in the order asked, of
// a file of the size expected, and whole, and the answer must keep the
// minimum rate; anything else ends the transfer as refused. A file that
// changed on the server under the reader shows as another size here, or as
// other bytes to whoever checks their digests.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "net/MinimumRate.h"
#include "net/MultipartBody.h"
#include "platform/http.h"

// Where the bytes of a ranged answer go.
class RangeSink {
public:
    // The next bytes of the file, which begin `offset` bytes into it. Within
    // one range they come in order. False ends the transfer.
    virtual bool OnRangeBytes(std::uint64_t offset, const char* data, std::size_t size) = 0;

protected:
    ~RangeSink() = default;
};

class RangedAnswer final : public platform::HttpReceiver, MultipartBody::Parts {
public:
    // The answer to a request for `asked` (sorted, apart from each other) of
    // a file of `fileSize` bytes, which must bring at least `rate`.
    RangedAnswer(std::span<const platform::ByteRange> asked, std::uint64_t fileSize,
                 RangeSink& sink, MinimumRate rate = kMinimumRate);

    bool OnResponse(const platform::HttpAnswer& answer) override;
    bool OnBody(const char* data, std::size_t size) override;

    enum class Outcome {
        Ranges,   // every range asked for arrived whole
        Whole,    // the whole file arrived instead, from offset 0 on
        Refused,  // anything else: see Failure()
    };
    // How the answer ended, once the request has returned `result`.
    Outcome Finish(platform::HttpResult result);
    // Why it was refused: NoAnswer when no server answered, Refused (with
    // the status) for an answer of another status than 200 or 206, TooSlow,
    // CutShort, or Malformed and Mismatch for parts other than asked.
    const Error& Failure() const { return m_failure; }

private:
    bool Refuse(Error::Kind kind, std::string reason);
    bool BeginPart(const std::string& contentRange);
    std::optional<std::uint64_t> OnPartBegins(const std::string& contentRange) override;
    bool OnPartData(const char* data, std::size_t size) override;
    bool Deliver(const char*& data, std::size_t& size);

    const std::vector<platform::ByteRange> m_asked;
    const std::uint64_t m_nFileSize;
    RangeSink& m_sink;
    RateWatch m_rate;

    enum class Kind { None, Single, Multipart, Whole };
    Kind m_kind = Kind::None;
    std::size_t m_nPart = 0;      // the asked range that arrives now, or next
    std::uint64_t m_nOffset = 0;  // where the next byte of the part goes
    std::uint64_t m_nLeft = 0;    // bytes of the part still to come
    std::unique_ptr<MultipartBody> m_pMultipart;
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
