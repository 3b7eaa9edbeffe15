/*
 * Reads one answer to a range request and hands the wanted bytes to the sink in order, whether it
 * holds one range, several parts or the whole file. OnResponse settles the shape, BeginPart places
 * each part in the file, and Deliver walks two positions forward, the part's and the next wanted
 * byte's. Finish comes last and judges whether enough arrived. Shape and failure together tell
 * RangeFetch whether to go on, ask again, or ask for fewer ranges.
 */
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
    // 19 digits stay below 10^19, which fits 64 bits, so the sum below cannot overflow.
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

std::uint64_t BytesOf(std::span<const platform::ByteRange> ranges) {
    std::uint64_t bytes = 0;
    for (const platform::ByteRange& range : ranges) {
        // last is inclusive: 0 to 9 is 10 bytes.
        bytes += range.last - range.first + 1;
    }
    return bytes;
}

// Only a plain count of seconds is read. A Retry-After given as a date yields none, and RangeFetch
// then keeps to its own pause.
std::optional<std::uint64_t> ParseDelaySeconds(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return Number(text);
}

std::optional<ContentRange> ParseContentRange(std::string_view text) {
    constexpr std::string_view kUnit = "bytes ";
    if (!StartsWithNoCase(text, kUnit)) {
        return std::nullopt;
    }
    text.remove_prefix(kUnit.size());
    // In "100-199/500" the dash is at 3 and the slash at 7, which gives first 100, last 199 and
    // size 500. An unknown size, written as *, is refused, since the file could not be checked by
    // it.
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

RangedAnswer::RangedAnswer(RangeRequest request, std::uint64_t fileSize, RangeSink& sink,
                           MinimumRate rate)
    : m_request(request),
      m_nFileSize(fileSize),
      m_sink(sink),
      m_rate(rate),
      m_nNext(request.wanted.empty() ? 0 : request.wanted.front().first) {}

// The result is false in each case, so a caller can return it directly to end the answer.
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
    m_retryAfter = ParseDelaySeconds(answer.retryAfter);
    if (answer.status == kStatusOk) {
        // Set before any refusal, so that RangeFetch sees that the host ignored the ranges and can
        // turn to one range per request.
        m_shape = Shape::Whole;
        if (!m_request.wholeWanted) {
            return Refuse(Error::Kind::Refused, "the server sent the whole file");
        }
        if (answer.length && *answer.length != m_nFileSize) {
            return Refuse(Error::Kind::Mismatch, "the whole file has another size than expected");
        }
        return BeginPart(platform::ByteRange{0, m_nFileSize - 1});
    }
    if (answer.status != kStatusPartial) {
        m_shape = Shape::Status;
        Refuse(Error::Kind::Refused, "the answer has status " + std::to_string(answer.status));
        // Set after Refuse, which replaces m_failure as a whole. RangeFetch decides by this status
        // whether asking again is worthwhile.
        m_failure.httpStatus = answer.status;
        return false;
    }
    // This holds only for now: BeginPart and Finish change it to OtherParts when the parts turn
    // out not to match.
    m_shape = Shape::AsAsked;
    if (StartsWithNoCase(answer.contentType, kMultipartType)) {
        const std::string boundary = MultipartBody::BoundaryOf(answer.contentType);
        if (boundary.empty()) {
            return Refuse(Error::Kind::Malformed, "a multipart answer without its boundary");
        }
        m_bMultipart = true;
        MultipartBody::Parts& parts = *this;
        m_pMultipart = std::make_unique<MultipartBody>(boundary, parts);
        return true;
    }
    return BeginPart(answer.contentRange);
}

bool RangedAnswer::BeginPart(const std::string& contentRange) {
    const std::optional<ContentRange> range = ParseContentRange(contentRange);
    if (!range) {
        return Refuse(Error::Kind::Malformed, "a part without its range: \"" + contentRange + "\"");
    }
    if (range->size != m_nFileSize) {
        return Refuse(Error::Kind::Mismatch, "a part of another file: \"" + contentRange + "\"");
    }
    // Parts are compared with the request by position. One that differs is not refused: if 0-9 and
    // 20-29 were asked for and 0-29 comes, its bytes are still used, but the shape makes
    // RangeFetch ask this host for one range at a time from then on.
    if (m_nParts >= m_request.asked || !(range->range == m_request.wanted[m_nParts])) {
        m_shape = Shape::OtherParts;
    }
    return BeginPart(range->range);
}

// A part may begin before m_nNext, and Deliver skips the overlap: with byte 20 wanted next, a part
// from 10 is fine and one from 25 is refused.
bool RangedAnswer::BeginPart(platform::ByteRange part) {
    // Bytes handed on must follow each other: past a gap in what is wanted,
    // nothing more of the answer can be used.
    if (!AllWantedHanded() && part.first > m_nNext) {
        return Refuse(Error::Kind::Malformed, "the answer leaves out bytes that were asked for");
    }
    ++m_nParts;
    m_nPartOffset = part.first;
    m_nPartLeft = part.last - part.first + 1;
    return true;
}

std::optional<std::uint64_t> RangedAnswer::OnPartBegins(const std::string& contentRange) {
    if (!BeginPart(contentRange)) {
        return std::nullopt;
    }
    return m_nPartLeft;
}

bool RangedAnswer::OnPartData(const char* data, std::size_t size) {
    return Deliver(data, size);
}

// Hands on the wanted bytes among the next `size` of the part, and skips the
// others.
bool RangedAnswer::Deliver(const char* data, std::size_t size) {
    while (size > 0) {
        std::uint64_t n = size;
        // BeginPart admits no part that starts past m_nNext and the skip below stops at it, so the
        // two are equal here and data points at the wanted byte.
        if (!AllWantedHanded() && m_nPartOffset >= m_nNext) {
            const platform::ByteRange& want = m_request.wanted[m_nDone];
            n = std::min<std::uint64_t>(size, want.last - m_nNext + 1);
            if (!m_sink.OnRangeBytes(m_nNext, data, static_cast<std::size_t>(n))) {
                return Refuse(Error::Kind::Stopped, "the bytes were not taken");
            }
            m_nHanded += n;
            m_nNext += n;
            // A range counts as done once its last byte is handed on. For 0-9 and 20-29 in one
            // part 0-29, m_nNext goes from 10 to 20 here, the next round skips 10 bytes, and the
            // one after hands on 20-29.
            if (m_nNext > want.last && ++m_nDone < m_request.wanted.size()) {
                m_nNext = m_request.wanted[m_nDone].first;
            }
        } else if (!AllWantedHanded()) {
            n = std::min<std::uint64_t>(size, m_nNext - m_nPartOffset);
        }
        m_nPartOffset += n;
        m_nPartLeft -= n;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool RangedAnswer::OnBody(const char* data, std::size_t size) {
    // Counts all that arrives, part headers and skipped bytes included, since the rate measures
    // the connection and not its use.
    if (!m_rate.Keeps(size)) {
        const MinimumRate rate = m_rate.Rate();
        return Refuse(Error::Kind::TooSlow, "the answer brought fewer than " +
                                                std::to_string(rate.bytes) + " bytes in " +
                                                std::to_string(rate.period.count()) + " ms");
    }
    if (m_bMultipart) {
        Error framing;
        // When a part was refused in OnPartBegins or OnPartData, m_failure already holds the
        // reason, and Refuse leaves it in place.
        return m_pMultipart->Take(data, size, &framing) ||
               Refuse(framing.kind, std::move(framing.message));
    }
    // Only a body without multipart framing needs this check; MultipartBody never passes on more
    // than a part's length.
    if (size > m_nPartLeft) {
        return Refuse(Error::Kind::Malformed, "the answer holds more than its range");
    }
    if (!Deliver(data, size)) {
        return false;
    }
    // The rest of a whole file is of no use once all that is wanted came.
    return m_shape != Shape::Whole || !AllWantedHanded();
}

bool RangedAnswer::Finish(platform::HttpResult result) {
    // Compared with what was asked, though a whole file may fill more of what is wanted. The
    // result does not matter here: the transfer may have been ended by OnBody itself once
    // everything wanted had come.
    if (m_nDone >= m_request.asked && !m_bFailed) {
        return true;
    }
    if (!m_bFailed) {
        if (m_shape == Shape::None) {
            Refuse(result == platform::HttpResult::NoResponse ? Error::Kind::NoAnswer
                                                              : Error::Kind::CutShort,
                   result == platform::HttpResult::NoResponse ? "no server answered"
                                                              : "the answer ended before it began");
        } else if (result == platform::HttpResult::Complete) {
            // The transfer ended properly, so the host chose to send less. With several ranges
            // asked, this shape leads to single ones; with one, the fetch ends.
            m_shape = Shape::OtherParts;
            Refuse(Error::Kind::Malformed, "the answer holds fewer parts than were asked for");
        } else {
            // The shape stays as it was, because a cut says nothing about how the host treats
            // several ranges.
            Refuse(Error::Kind::CutShort, "the answer ended before all that was asked for arrived");
        }
    }
    return false;
}
