/*
 * Checks the HTTP answer to a range request as it arrives and passes the file's bytes on to a
 * sink, each run with its offset. The status and headers decide how the body is read, so
 * OnResponse has to come before OnBody, and Finish gives the verdict last. Single-part and
 * whole-file bodies go straight to the sink. A multipart body alternates between gathering part
 * headers in a buffer and delivering data, and the count of bytes left in the part tells which of
 * the two is due.
 */
#include "transfer/RangedAnswer.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace {

constexpr std::uint32_t kStatusOk = 200;
constexpr std::uint32_t kStatusPartial = 206;
constexpr std::string_view kMultipartType = "multipart/byteranges";
// What a part's headers, with the delimiter before them, may take at most.
constexpr std::size_t kMostPartHeaders = 16 * 1024;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // The casts keep std::tolower defined, since a plain char may be negative.
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Takes digits only, so a size given as "*" yields none. Nineteen digits cannot overflow, as
// 9999999999999999999 is below 2^64; twenty could.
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

// The boundary of a multipart/byteranges Content-Type; empty when there is none.
std::string Boundary(std::string_view type) {
    const auto at = type.find("boundary=");
    if (at == std::string_view::npos) {
        return {};
    }
    // Nine is the length of "boundary=". The quotes around a quoted value are no part of the
    // delimiter in the body, so they are dropped below.
    std::string_view boundary = type.substr(at + 9);
    boundary = boundary.substr(0, boundary.find(';'));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
        boundary = boundary.substr(1, boundary.size() - 2);
    }
    return std::string(boundary);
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
    // A slash before the dash would make the length slash - dash - 1 wrap. In "0-99/1000" the dash
    // is at 1 and the slash at 4, which leaves 2 characters for the last position.
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return std::nullopt;
    }
    const auto first = Number(text.substr(0, dash));
    const auto last = Number(text.substr(dash + 1, slash - dash - 1));
    const auto size = Number(text.substr(slash + 1));
    // With first <= last < size, the length last - first + 1 that BeginPart computes is at least 1
    // and cannot overflow.
    if (!first || !last || !size || *first > *last || *last >= *size) {
        return std::nullopt;
    }
    return ContentRange{{*first, *last}, *size};
}

RangedAnswer::RangedAnswer(std::span<const platform::ByteRange> asked, std::uint64_t fileSize,
                           RangeSink& sink)
    : m_asked(asked.begin(), asked.end()), m_nFileSize(fileSize), m_sink(sink) {}

// Returns false so that callers can refuse and end the transfer in one statement. The first reason
// is kept, as later ones may only follow from it.
bool RangedAnswer::Refuse(std::string reason) {
    if (m_strFailure.empty()) {
        m_strFailure = std::move(reason);
    }
    return false;
}

bool RangedAnswer::OnResponse(const platform::HttpAnswer& answer) {
    if (answer.status == kStatusOk) {
        // The server does not serve ranges: this is the whole file.
        if (answer.length && *answer.length != m_nFileSize) {
            return Refuse("the whole file has another size than expected");
        }
        m_kind = Kind::Whole;
        // When the answer gave no length, this count alone holds it to the expected size: OnBody
        // refuses a surplus and Finish a shortfall.
        m_nLeft = m_nFileSize;
        return true;
    }
    if (answer.status != kStatusPartial) {
        return Refuse("the answer has status " + std::to_string(answer.status));
    }
    if (StartsWithNoCase(answer.contentType, kMultipartType)) {
        const std::string boundary = Boundary(answer.contentType);
        if (boundary.empty()) {
            return Refuse("a multipart answer without its boundary");
        }
        m_kind = Kind::Multipart;
        // m_nLeft stays 0, which makes ReadMultipart look for a delimiter first.
        m_strDelimiter = "\r\n--" + boundary;
        return true;
    }
    m_kind = Kind::Single;
    return BeginPart(answer.contentRange);
}

bool RangedAnswer::BeginPart(const std::string& contentRange) {
    const std::optional<ContentRange> range = ParseContentRange(contentRange);
    if (!range || range->size != m_nFileSize) {
        return Refuse("a part of another file: \"" + contentRange + "\"");
    }
    // The match is exact and by position, so ranges that the server merged, reordered or repeated
    // are refused.
    if (m_nPart >= m_asked.size() || !(range->range == m_asked[m_nPart])) {
        return Refuse("a part that was not asked for: \"" + contentRange + "\"");
    }
    // Counted when the part begins, not when it is complete; m_nLeft above 0 is what shows a part
    // cut short.
    ++m_nPart;
    m_nOffset = range->range.first;
    m_nLeft = range->range.last - range->range.first + 1;
    return true;
}

// Moves the caller's data and size past what the part took. With 30 bytes left and 50 given, 30 go
// to the sink and 20 stay with the caller.
bool RangedAnswer::Deliver(const char*& data, std::size_t& size) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_nLeft));
    if (n > 0 && !m_sink.OnRangeBytes(m_nOffset, data, n)) {
        return Refuse("the bytes were not taken");
    }
    m_nOffset += n;
    m_nLeft -= n;
    data += n;
    size -= n;
    return true;
}

bool RangedAnswer::OnBody(const char* data, std::size_t size) {
    if (m_kind != Kind::Multipart) {
        if (size > m_nLeft) {
            return Refuse("the answer holds more than was asked for");
        }
        return Deliver(data, size);
    }
    return ReadMultipart(data, size);
}

bool RangedAnswer::ReadMultipart(const char* data, std::size_t size) {
    while (size > 0) {
        if (m_nLeft > 0) {
            if (!Deliver(data, size)) {
                return false;
            }
            continue;
        }
        if (m_bEnded) {
            return true;  // the epilogue, which means nothing
        }
        // Between parts: the delimiter, then the next part's headers.
        const std::size_t room = kMostPartHeaders - m_strHeaders.size();
        const std::size_t taken = std::min(size, room);
        // This may take in some of the part's data as well; it is split off again once the headers
        // are complete.
        m_strHeaders.append(data, taken);
        data += taken;
        size -= taken;
        std::size_t used = 0;
        if (!ReadBetweenParts(&used)) {
            return false;
        }
        if (used == 0) {
            // A full buffer leaves no room for the bytes that would complete the headers, so
            // waiting on would never end.
            if (m_strHeaders.size() == kMostPartHeaders) {
                return Refuse("a part's headers run too long");
            }
            continue;
        }
        // What followed the headers is the part's data.
        const std::string after = m_strHeaders.substr(used);
        // The copy has to be made before this, because the call below may fill m_strHeaders again
        // with the start of the next delimiter. That call uses up the copied bytes before the loop
        // goes on with data, which keeps the file's bytes in order.
        m_strHeaders.clear();
        if (!ReadMultipart(after.data(), after.size())) {
            return false;
        }
    }
    return true;
}

bool RangedAnswer::ReadBetweenParts(std::size_t* used) {
    const std::string_view seen = m_strHeaders;
    // Before the first part a preamble may stand, and the body may begin
    // with the delimiter without its line end; between parts stands only the
    // line end that belongs to the delimiter.
    const std::string_view delimiter = m_nPart == 0 && seen.starts_with("--")
                                           ? std::string_view(m_strDelimiter).substr(2)
                                           : std::string_view(m_strDelimiter);
    const auto at = seen.find(delimiter);
    if (at == std::string_view::npos) {
        // With the boundary "abc", "\r\n--a" may still grow into the delimiter and waits for more,
        // while "\r\nx" cannot.
        if (m_nPart > 0 && !std::string_view(m_strDelimiter).starts_with(seen)) {
            return Refuse("bytes between the parts");
        }
        return true;
    }
    if (m_nPart > 0 && at != 0) {
        return Refuse("bytes between the parts");
    }
    const std::string_view rest = seen.substr(at + delimiter.size());
    if (rest.starts_with("--")) {
        // Taking the whole buffer drops any epilogue in it. Whether enough parts came before is
        // left to Finish.
        m_bEnded = true;
        *used = seen.size();
        return true;
    }
    const auto headersEnd = rest.find("\r\n\r\n");
    if (headersEnd == std::string_view::npos) {
        return true;
    }
    // The line end after the delimiter makes the first line empty, which matches nothing. In
    // "--abc\r\nContent-Range: bytes 0-4/10\r\n\r\nhello" the delimiter takes 5 bytes and
    // headersEnd is 29, so *used becomes 5 + 29 + 4 = 38 and "hello" is left as data.
    std::string contentRange;
    for (std::size_t line = 0; line < headersEnd;) {
        const std::size_t end = rest.find("\r\n", line);
        const std::string_view header = rest.substr(line, end - line);
        if (StartsWithNoCase(header, "Content-Range:")) {
            contentRange = header.substr(14);
            contentRange.erase(0, contentRange.find_first_not_of(" \t"));
        }
        line = end + 2;
    }
    *used = static_cast<std::size_t>(rest.data() - seen.data()) + headersEnd + 4;
    return BeginPart(contentRange);
}

RangedAnswer::Outcome RangedAnswer::Finish(platform::HttpResult result) {
    if (!m_strFailure.empty()) {
        return Outcome::Refused;
    }
    if (result != platform::HttpResult::Complete || m_kind == Kind::None || m_nLeft > 0) {
        Refuse("the answer ended before all that was asked for arrived");
        return Outcome::Refused;
    }
    // Has to come before the count of parts, which a whole-file answer leaves at 0.
    if (m_kind == Kind::Whole) {
        return Outcome::Whole;
    }
    // Catches a single part sent for several ranges, and a multipart body that stops between parts
    // or closes too early.
    if (m_nPart != m_asked.size() || (m_kind == Kind::Multipart && !m_bEnded)) {
        Refuse("the answer ended before all that was asked for arrived");
        return Outcome::Refused;
    }
    return Outcome::Ranges;
}
