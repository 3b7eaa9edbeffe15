#include "net/RemoteFile.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "net/RangeFetch.h"

namespace {

// Takes the bytes of the ranges, in order, and nothing else.
class SpansSink final : public RangeSink {
public:
    explicit SpansSink(const std::vector<platform::ByteRange>& ranges)
        : m_ranges(ranges), m_bytes(ranges.size()) {}

    bool OnRangeBytes(std::uint64_t offset, const char* data, std::size_t size) override {
        if (m_nAt + 1 < m_ranges.size() && offset == m_ranges[m_nAt + 1].first) {
            ++m_nAt;
        }
        const platform::ByteRange& range = m_ranges[m_nAt];
        std::string& bytes = m_bytes[m_nAt];
        if (offset != range.first + bytes.size() || offset + size > range.last + 1) {
            return false;
        }
        bytes.append(data, size);
        return true;
    }
    std::string& Bytes(std::size_t i) { return m_bytes[i]; }

private:
    const std::vector<platform::ByteRange>& m_ranges;
    std::vector<std::string> m_bytes;
    std::size_t m_nAt = 0;
};

}  // namespace

RemoteFile::RemoteFile(platform::HttpClient& client, std::wstring url, std::uint64_t size,
                       const std::atomic<bool>& stop, MinimumRate rate)
    : m_client(client), m_strUrl(std::move(url)), m_nSize(size), m_stop(stop), m_rate(rate) {}

std::int64_t RemoteFile::ReadAt(void* buffer, std::size_t size, std::uint64_t offset) {
    if (offset >= m_nSize || size == 0) {
        return 0;
    }
    const std::uint64_t wanted = std::min<std::uint64_t>(size, m_nSize - offset);
    for (const Span& span : m_spans) {
        if (offset >= span.first && offset < span.first + span.bytes.size()) {
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(wanted, span.first + span.bytes.size() - offset));
            std::memcpy(buffer, span.bytes.data() + (offset - span.first), n);
            return static_cast<std::int64_t>(n);
        }
    }
    // What is asked for, up to what is held already.
    std::uint64_t last = offset + wanted - 1;
    for (const Span& span : m_spans) {
        if (span.first > offset) {
            last = std::min(last, span.first - 1);
        }
    }
    if (!Fetch({offset, last})) {
        return -1;
    }
    return ReadAt(buffer, size, offset);
}

void RemoteFile::WillRead(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& spans) {
    std::vector<platform::ByteRange> ranges;
    for (const auto& [offset, size] : spans) {
        if (offset >= m_nSize || size == 0 || Holds(offset, size)) {
            continue;
        }
        const std::uint64_t last = std::min(offset + size, m_nSize) - 1;
        if (!ranges.empty() && offset <= ranges.back().last + 1) {
            ranges.back().last = std::max(ranges.back().last, last);
        } else {
            ranges.push_back({offset, last});
        }
    }
    if (ranges.size() < 2) {
        return;
    }
    SpansSink sink(ranges);
    RangeFetch fetch(m_client, m_strUrl, m_nSize, m_rate);
    // What came is kept, also when the rest did not: that is fetched as it
    // is read.
    fetch.Run(ranges, sink, m_stop);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        std::string& bytes = sink.Bytes(i);
        if (!bytes.empty()) {
            m_nFetched += bytes.size();
            m_spans.push_back({ranges[i].first, std::move(bytes)});
        }
    }
}

bool RemoteFile::Holds(std::uint64_t offset, std::uint64_t size) const {
    for (const Span& span : m_spans) {
        if (offset >= span.first && offset + size <= span.first + span.bytes.size()) {
            return true;
        }
    }
    return false;
}

bool RemoteFile::Fetch(platform::ByteRange range, platform::HttpReceiver* whole) {
    const std::vector<platform::ByteRange> ranges{range};
    SpansSink sink(ranges);
    RangeFetch fetch(m_client, m_strUrl, m_nSize, m_rate);
    if (!fetch.Run(ranges, sink, m_stop, whole)) {
        m_bWhole = fetch.WentWhole();
        m_wholeResult = fetch.WholeResult();
        m_failure = fetch.Failure();
        return false;
    }
    m_nFetched += sink.Bytes(0).size();
    m_spans.push_back({range.first, std::move(sink.Bytes(0))});
    return true;
}
