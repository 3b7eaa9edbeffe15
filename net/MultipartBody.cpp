/*
 * Splits a multipart body into parts as it arrives, in chunks of whatever size. While m_nLeft
 * counts down, Take passes bytes straight to the reader; otherwise it gathers them in m_strHeaders
 * until ReadBetweenParts finds a delimiter with complete headers, or the closing delimiter. The
 * length the reader returns from OnPartBegins sets m_nLeft, so a part's data is counted, not
 * searched, and a delimiter inside it does no harm.
 */
#include "net/MultipartBody.h"

#include <algorithm>
#include <cctype>

namespace {

// What a part's headers, with the delimiter before them, may take at most.
constexpr std::size_t kMostPartHeaders = 16 * 1024;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// The Content-Range among the header lines of `headers`; empty when none is.
std::string ContentRangeOf(std::string_view headers) {
    std::string contentRange;
    for (std::size_t line = 0; line < headers.size();) {
        // The caller cuts the headers off before their last line end, so for the last line end is
        // the size, and line then steps past it and ends the loop.
        const std::size_t end = std::min(headers.find("\r\n", line), headers.size());
        const std::string_view header = headers.substr(line, end - line);
        if (StartsWithNoCase(header, "Content-Range:")) {
            // 14 is the length of the name with its colon. A repeated header replaces the earlier
            // one.
            contentRange = header.substr(14);
            contentRange.erase(0, contentRange.find_first_not_of(" \t"));
        }
        line = end + 2;
    }
    return contentRange;
}

}  // namespace

MultipartBody::MultipartBody(std::string_view boundary, Parts& parts)
    : m_strDelimiter("\r\n--" + std::string(boundary)), m_parts(parts) {}

std::string MultipartBody::BoundaryOf(std::string_view contentType) {
    const auto at = contentType.find("boundary=");
    if (at == std::string_view::npos) {
        return {};
    }
    std::string_view boundary = contentType.substr(at + 9);
    // Given boundary="AB"; x=y this leaves "AB" in its quotes, which come off next; the size check
    // there keeps a lone quote from counting as both.
    boundary = boundary.substr(0, boundary.find(';'));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
        boundary = boundary.substr(1, boundary.size() - 2);
    }
    return std::string(boundary);
}

bool MultipartBody::Take(const char* data, std::size_t size, Error* error) {
    while (size > 0) {
        if (m_nLeft > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_nLeft));
            if (!m_parts.OnPartData(data, n)) {
                return false;
            }
            m_nLeft -= n;
            data += n;
            size -= n;
            continue;
        }
        if (m_bEnded) {
            return true;  // the epilogue, which means nothing
        }
        // Between parts: the delimiter, then the next part's headers.
        const std::size_t taken = std::min(size, kMostPartHeaders - m_strHeaders.size());
        // taken is at least 1, because a full buffer fails below, so each round makes progress. It
        // may include data of the part, which is sorted out after the headers.
        m_strHeaders.append(data, taken);
        data += taken;
        size -= taken;
        std::size_t used = 0;
        if (!ReadBetweenParts(&used, error)) {
            return false;
        }
        if (used == 0) {
            if (m_strHeaders.size() == kMostPartHeaders) {
                return Fail(error, Error::Kind::Malformed, "a part's headers run too long");
            }
            continue;
        }
        // What followed the headers is the part's data.
        const std::string after = m_strHeaders.substr(used);
        m_strHeaders.clear();
        // after is a copy because this nested call may fill m_strHeaders again, when the part is
        // shorter than what was buffered.
        if (!Take(after.data(), after.size(), error)) {
            return false;
        }
    }
    return true;
}

bool MultipartBody::ReadBetweenParts(std::size_t* used, Error* error) {
    const std::string_view seen = m_strHeaders;
    // Before the first part a preamble may stand, and the body may begin
    // with the delimiter without its line end; between parts stands only the
    // line end that belongs to the delimiter.
    const std::string_view delimiter = m_bFirst && seen.starts_with("--")
                                           ? std::string_view(m_strDelimiter).substr(2)
                                           : std::string_view(m_strDelimiter);
    const auto at = seen.find(delimiter);
    if (at == std::string_view::npos) {
        // The start of a delimiter may still grow into one: after a part, CR LF and one dash wait
        // for more, while "xy" fails at once.
        if (!m_bFirst && !std::string_view(m_strDelimiter).starts_with(seen)) {
            return Fail(error, Error::Kind::Malformed, "bytes between the parts");
        }
        return true;
    }
    if (!m_bFirst && at != 0) {
        return Fail(error, Error::Kind::Malformed, "bytes between the parts");
    }
    const std::string_view rest = seen.substr(at + delimiter.size());
    if (rest.starts_with("--")) {
        m_bEnded = true;
        *used = seen.size();
        return true;
    }
    // rest begins with the line end after the delimiter, so the blank line is found even for a
    // part with no headers at all.
    const auto headersEnd = rest.find("\r\n\r\n");
    if (headersEnd == std::string_view::npos) {
        return true;
    }
    *used = static_cast<std::size_t>(rest.data() - seen.data()) + headersEnd + 4;
    const std::optional<std::uint64_t> length =
        m_parts.OnPartBegins(ContentRangeOf(rest.substr(0, headersEnd)));
    if (!length) {
        return false;
    }
    m_bFirst = false;
    m_nLeft = *length;
    return true;
}
