// Feeds an answer to a request for ranges of a file to the reader of such
// answers: the input chooses the file's size, the ranges wanted and how many
// of them are asked for, whether the whole file is wanted, the status line's
// status, the length, the Content-Type and the Content-Range, and the body,
// either as it comes or as a well-formed answer for the ranges with a few
// bytes changed, dropped or added; the body then arrives in pieces of random
// sizes. Whatever the answer, the bytes handed on must be the wanted ones in
// order, each once, from the first wanted byte on without a gap; what the
// reader says it handed on must be what it did; and an answer taken as
// complete must have handed on every range asked for.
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

// Checks that each piece it is handed is the next wanted byte on.
class CheckingSink final : public RangeSink {
public:
    CheckingSink(const std::vector<platform::ByteRange>& wanted, std::uint64_t fileSize)
        : m_wanted(wanted), m_nFileSize(fileSize), m_nNext(wanted[0].first) {}

    bool OnRangeBytes(std::uint64_t offset, const char*, std::size_t size) override {
        Check(size > 0 && offset < m_nFileSize && size <= m_nFileSize - offset);
        Check(m_nDone < m_wanted.size() && offset == m_nNext &&
              size <= m_wanted[m_nDone].last - offset + 1);
        m_nHanded += size;
        m_nNext += size;
        if (m_nNext > m_wanted[m_nDone].last && ++m_nDone < m_wanted.size()) {
            m_nNext = m_wanted[m_nDone].first;
        }
        return true;
    }

    std::size_t Done() const { return m_nDone; }
    std::uint64_t Next() const { return m_nNext; }
    std::uint64_t Handed() const { return m_nHanded; }

private:
    const std::vector<platform::ByteRange>& m_wanted;
    const std::uint64_t m_nFileSize;
    std::size_t m_nDone = 0;
    std::uint64_t m_nNext;
    std::uint64_t m_nHanded = 0;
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
    std::vector<platform::ByteRange> wanted;
    const int count = in.ConsumeIntegralInRange(1, 5);
    for (std::uint64_t at = 0; static_cast<int>(wanted.size()) < count;) {
        const std::uint64_t first = at + in.ConsumeIntegralInRange<std::uint64_t>(0, 2000);
        if (first >= fileSize) {
            break;
        }
        const std::uint64_t last =
            std::min(fileSize - 1, first + in.ConsumeIntegralInRange<std::uint64_t>(0, 3000));
        wanted.push_back({first, last});
        at = last + 2;  // apart from each other, as the reader's callers ask
    }
    if (wanted.empty()) {
        return 0;
    }
    const std::size_t askedCount = in.ConsumeIntegralInRange<std::size_t>(1, wanted.size());
    const std::vector<platform::ByteRange> asked(wanted.begin(), wanted.begin() + askedCount);
    const bool wholeWanted = in.ConsumeBool();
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

    CheckingSink sink(wanted, fileSize);
    RangedAnswer ranged({wanted, askedCount, wholeWanted}, fileSize, sink);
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
    const bool complete = ranged.Finish(result);
    Check(ranged.RangesDone() == sink.Done() && ranged.BytesHanded() == sink.Handed());
    Check(sink.Done() == wanted.size() || ranged.NextWanted() == sink.Next());
    Check(complete ? sink.Done() >= askedCount : !ranged.Failure().message.empty());
    return 0;
}
