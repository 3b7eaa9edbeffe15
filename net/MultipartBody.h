#pragma once
// The framing of a multipart/byteranges body: before each part a delimiter
// and the part's headers, then as many bytes of data as the part's range
// holds, and after the last part the closing delimiter. It finds the parts
// and hands their data on; what each part must be is its reader's to judge.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"

class MultipartBody {
public:
    // What reads the parts.
    class Parts {
    public:
        // A part's headers came, with its Content-Range (empty when it has
        // none): the length of its data, or none to refuse it.
        virtual std::optional<std::uint64_t> OnPartBegins(const std::string& contentRange) = 0;
        // The next bytes of the part's data. False ends the body.
        virtual bool OnPartData(const char* data, std::size_t size) = 0;

    protected:
        ~Parts() = default;
    };

    // A body whose Content-Type gives `boundary`.
    MultipartBody(std::string_view boundary, Parts& parts);

    // The next bytes of the body. False, with the reason in *error, when they
    // do not frame the parts or the reader refused them.
    bool Take(const char* data, std::size_t size, Error* error);
    // Whether the closing delimiter came, with no part's data missing.
    bool Ended() const { return m_bEnded; }

    // The boundary of a multipart/byteranges Content-Type; empty when it has
    // none.
    static std::string BoundaryOf(std::string_view contentType);

private:
    // Reads the delimiter and the headers that m_strHeaders holds; *used is
    // then how many of its bytes they take, 0 while more must come.
    bool ReadBetweenParts(std::size_t* used, Error* error);

    const std::string m_strDelimiter;  // "\r\n--" and the boundary
    Parts& m_parts;
    std::uint64_t m_nLeft = 0;  // bytes of the current part still to come
    bool m_bFirst = true;       // no part has begun yet
    std::string m_strHeaders;   // of the next part, or what precedes it
    bool m_bEnded = false;      // the closing delimiter arrived
};
