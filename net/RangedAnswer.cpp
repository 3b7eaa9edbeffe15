#include "net/RangedAnswer.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace {

constexpr std::uint32_t kStatusOk = 200;
constexpr std::uint32_t kStatusPartial = 206;
constexpr std::string_view kMultipartType = "multipart/byteranges";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::optional<std::uint64_t> Number(std::string_view text) {
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view text) {
    constexpr std::string_view kUnit = "bytes ";
    if (!StartsWithNoCase(text, kUnit)) {
        return std::nullopt;
    }
    text.remove_prefix(kUnit.size());
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return std::nullopt;
    }
    const auto first = Number(text.substr(0, dash));
    const auto last = Number(text.substr(dash + 1, slash - dash - 1));
    const auto size = Number(text.substr(slash + 1));
    if (!first || !last || !size || *first > *last || *last >= *size) {
        return std::nullopt;
    }
    return ContentRange{{*first, *last}, *size};
}

RangedAnswer::RangedAnswer(std::span<const platform::ByteRange> asked, std::uint64_t fileSize,
                           RangeSink& sink, MinimumRate rate)
    : m_asked(asked.begin(), asked.end()), m_nFileSize(fileSize), m_sink(sink), m_rate(rate) {}

bool RangedAnswer::Refuse(Error::Kind kind, std::string reason) {
    // The first reason is the one that counts.
    if (!m_bFailed) {
        m_bFailed = true;
        m_failure = Error(kind, std::move(reason));
    }
    return false;
}

bool RangedAnswer::OnResponse(const platform::HttpAnswer& answer) {
    m_rate.Begin();
    if (answer.status == kStatusOk) {
        // The server does not serve ranges: this is the whole file.
        if (answer.length && *answer.length != m_nFileSize) {
            return Refuse(Error::Kind::Mismatch, "the whole file has another size than expected");
        }
        m_kind = Kind::Whole;
        m_nLeft = m_nFileSize;
        return true;
    }
    if (answer.status != kStatusPartial) {
        Refuse(Error::Kind::Refused, "the answer has status " + std::to_string(answer.status));
        m_failure.httpStatus = answer.status;
        return false;
    }
    if (StartsWithNoCase(answer.contentType, kMultipartType)) {
        const std::string boundary = MultipartBody::BoundaryOf(answer.contentType);
        if (boundary.empty()) {
            return Refuse(Error::Kind::Malformed, "a multipart answer without its boundary");
        }
        m_kind = Kind::Multipart;
        MultipartBody::Parts& parts = *this;
        m_pMultipart = std::make_unique<MultipartBody>(boundary, parts);
        return true;
    }
    m_kind = Kind::Single;
    return BeginPart(answer.contentRange);
}

bool RangedAnswer::BeginPart(const std::string& contentRange) {
    const std::optional<ContentRange> range = ParseContentRange(contentRange);
    if (!range || range->size != m_nFileSize) {
        return Refuse(Error::Kind::Mismatch, "a part of another file: \"" + contentRange + "\"");
    }
    if (m_nPart >= m_asked.size() || !(range->range == m_asked[m_nPart])) {
        return Refuse(Error::Kind::Malformed,
                      "a part that was not asked for: \"" + contentRange + "\"");
    }
    ++m_nPart;
    m_nOffset = range->range.first;
    m_nLeft = range->range.last - range->range.first + 1;
    return true;
}

std::optional<std::uint64_t> RangedAnswer::OnPartBegins(const std::string& contentRange) {
    if (!BeginPart(contentRange)) {
        return std::nullopt;
    }
    return m_nLeft;
}

bool RangedAnswer::OnPartData(const char* data, std::size_t size) {
    return Deliver(data, size);
}

bool RangedAnswer::Deliver(const char*& data, std::size_t& size) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_nLeft));
    if (n > 0 && !m_sink.OnRangeBytes(m_nOffset, data, n)) {
        return Refuse(Error::Kind::Malformed, "the bytes were not taken");
    }
    m_nOffset += n;
    m_nLeft -= n;
    data += n;
    size -= n;
    return true;
}

bool RangedAnswer::OnBody(const char* data, std::size_t size) {
    if (!m_rate.Keeps(size)) {
        const MinimumRate rate = m_rate.Rate();
        return Refuse(Error::Kind::TooSlow, "the answer brought fewer than " +
                                                std::to_string(rate.bytes) + " bytes in " +
                                                std::to_string(rate.period.count()) + " ms");
    }
    if (m_kind == Kind::Multipart) {
        Error framing;
        return m_pMultipart->Take(data, size, &framing) ||
               Refuse(framing.kind, std::move(framing.message));
    }
    if (size > m_nLeft) {
        return Refuse(Error::Kind::Malformed, "the answer holds more than was asked for");
    }
    return Deliver(data, size);
}

RangedAnswer::Outcome RangedAnswer::Finish(platform::HttpResult result) {
    if (m_bFailed) {
        return Outcome::Refused;
    }
    if (m_kind == Kind::None) {
        Refuse(result == platform::HttpResult::NoResponse ? Error::Kind::NoAnswer
                                                          : Error::Kind::CutShort,
               result == platform::HttpResult::NoResponse ? "no server answered"
                                                          : "the answer ended before it began");
        return Outcome::Refused;
    }
    const bool partsMissing =
        m_kind != Kind::Whole &&
        (m_nPart != m_asked.size() || (m_kind == Kind::Multipart && !m_pMultipart->Ended()));
    if (result != platform::HttpResult::Complete || m_nLeft > 0 || partsMissing) {
        Refuse(Error::Kind::CutShort, "the answer ended before all that was asked for arrived");
        return Outcome::Refused;
    }
    return m_kind == Kind::Whole ? Outcome::Whole : Outcome::Ranges;
}
