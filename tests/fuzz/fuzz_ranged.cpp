// Feeds an answer to a request for ranges of a file to the reader of such
// answers: the input chooses the file's size, the ranges asked for, the
// status line's status, the length, the Content-Type and the Content-Range,
// and the body, either as it comes or as a well-formed answer for the ranges
// with a few bytes changed, dropped or added; the body then arrives in
// pieces of random sizes. Whatever the answer, every byte handed on must be
// one that was asked for (or, of an answer with the whole file, one of the
// file), each once and in order within its range, and an answer taken as
// whole must have handed on exactly what it claims.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/RangedAnswer.h"
#include "platform/http.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Checks each byte it is handed against what was asked for: either every
// piece lies in a range asked for, right after what came of it, or all of
// them are the file's bytes from its start, as an answer with the whole file
// hands them on.
class CheckingSink final : public RangeSink {
public:
    CheckingSink(const std::vector<platform::ByteRange>& asked, std::uint64_t fileSize)
        : m_asked(asked), m_nFileSize(fileSize) {
        for (const platform::ByteRange& range : asked) {
            m_next.push_back(range.first);
        }
    }

    bool OnRangeBytes(std::uint64_t offset, const char*, std::size_t size) override {
        Check(size > 0 && offset < m_nFileSize && size <= m_nFileSize - offset);
        m_bWhole = m_bWhole && offset == m_nWholeNext;
        m_nWholeNext += size;
        bool fits = false;
        for (std::size_t i = 0; i < m_asked.size() && m_bRanges; ++i) {
            if (offset == m_next[i] && size <= m_asked[i].last - offset + 1) {
                m_next[i] += size;
                fits = true;
            }
        }
        m_bRanges = m_bRanges && fits;
        Check(m_bRanges || m_bWhole);
        return true;
    }

    // Every range asked for came whole, and nothing else.
    bool AllAsked() const {
        for (std::size_t i = 0; i < m_asked.size(); ++i) {
            if (m_next[i] != m_asked[i].last + 1) {
                return false;
            }
        }
        return m_bRanges;
    }
    bool WholeFile() const { return m_bWhole && m_nWholeNext == m_nFileSize; }

private:
    const std::vector<platform::ByteRange>& m_asked;
    const std::uint64_t m_nFileSize;
    std::vector<std::uint64_t> m_next;  // of each range, the next byte to come
    bool m_bRanges = true;              // every piece so far lay in a range asked for
    bool m_bWhole = true;               // every piece so far came in order from the start
    std::uint64_t m_nWholeNext = 0;
};

std::string RangeText(const platform::ByteRange& range, std::uint64_t size) {
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
           std::to_string(size);
}

// The body a server would send for `asked`: one part, or several.
std::string WellFormedBody(const std::vector<platform::ByteRange>& asked, std::uint64_t size,
                           bool multipart) {
    if (!multipart) {
        return std::string(asked[0].last - asked[0].first + 1, 'x');
    }
    std::string body;
    for (const platform::ByteRange& range : asked) {
        body += "\r\n--B\r\nContent-Type: application/octet-stream\r\nContent-Range: " +
                RangeText(range, size) + "\r\n\r\n" +
                std::string(range.last - range.first + 1, 'x');
    }
    return body + "\r\n--B--\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::uint64_t fileSize = in.ConsumeIntegralInRange<std::uint64_t>(1, 100000);
    std::vector<platform::ByteRange> asked;
    const int count = in.ConsumeIntegralInRange(1, 5);
    for (std::uint64_t at = 0; static_cast<int>(asked.size()) < count;) {
        const std::uint64_t first = at + in.ConsumeIntegralInRange<std::uint64_t>(0, 2000);
        if (first >= fileSize) {
            break;
        }
        const std::uint64_t last =
            std::min(fileSize - 1, first + in.ConsumeIntegralInRange<std::uint64_t>(0, 3000));
        asked.push_back({first, last});
        at = last + 2;  // apart from each other, as the reader's callers ask
    }
    if (asked.empty()) {
        return 0;
    }
    const bool multipart = in.ConsumeBool();

    platform::HttpAnswer answer;
    const std::uint32_t statuses[] = {206, 206, 206, 200, 416, 501, 204};
    answer.status = in.ConsumeBool() ? in.PickValueInArray(statuses)
                                     : in.ConsumeIntegral<std::uint32_t>() % 1000;
    if (in.ConsumeBool()) {
        answer.length = in.ConsumeBool() ? fileSize : in.ConsumeIntegral<std::uint64_t>();
    }
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            answer.contentType = "multipart/byteranges; boundary=B";
            break;
        case 1:
            answer.contentType = "application/octet-stream";
            break;
        case 2:
            answer.contentType = in.ConsumeRandomLengthString(100);
            break;
        default:
            break;
    }
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            answer.contentRange = RangeText(asked[0], fileSize);
            break;
        case 1:
            answer.contentRange = in.ConsumeRandomLengthString(60);
            break;
        case 2:
            answer.contentRange =
                RangeText({in.ConsumeIntegral<std::uint64_t>() % (fileSize + 10),
                           in.ConsumeIntegral<std::uint64_t>() % (fileSize + 10)},
                          in.ConsumeBool() ? fileSize : in.ConsumeIntegral<std::uint64_t>());
            break;
        default:
            break;
    }

    // The body: as it comes, or well formed with some bytes changed.
    std::string body;
    if (in.ConsumeBool()) {
        body = WellFormedBody(asked, fileSize, multipart);
        for (int edits = in.ConsumeIntegralInRange(0, 4); edits > 0 && !body.empty(); --edits) {
            const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, body.size() - 1);
            switch (in.ConsumeIntegralInRange(0, 2)) {
                case 0:
                    body[at] = static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
                    break;
                case 1:
                    body.erase(at, in.ConsumeIntegralInRange<std::size_t>(1, 64));
                    break;
                default:
                    body.insert(at, in.ConsumeRandomLengthString(64));
                    break;
            }
        }
    } else {
        body = in.ConsumeRandomLengthString(20000);
    }

    CheckingSink sink(asked, fileSize);
    RangedAnswer ranged(asked, fileSize, sink);
    bool going = ranged.OnResponse(answer);
    for (std::size_t at = 0; going && at < body.size();) {
        const std::size_t piece =
            std::min(body.size() - at, in.ConsumeIntegralInRange<std::size_t>(1, 5000));
        going = ranged.OnBody(body.data() + at, piece);
        at += piece;
    }
    const platform::HttpResult result =
        going ? (in.ConsumeBool() ? platform::HttpResult::Complete : platform::HttpResult::Cut)
              : platform::HttpResult::Stopped;
    switch (ranged.Finish(result)) {
        case RangedAnswer::Outcome::Ranges:
            Check(result == platform::HttpResult::Complete && sink.AllAsked());
            break;
        case RangedAnswer::Outcome::Whole:
            Check(result == platform::HttpResult::Complete && sink.WholeFile());
            break;
        case RangedAnswer::Outcome::Refused:
            Check(!ranged.Failure().message.empty());
            break;
    }
    return 0;
}
