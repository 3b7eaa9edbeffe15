#include <climits>
#include <clocale>
#include <cwchar>

#include "platform/encoding.h"

namespace platform {

namespace {

// Bytes that do not decode are carried as U+DC80..U+DCFF, so that any byte
// string survives a round trip through a wide text.
constexpr wchar_t kEscapeBase = 0xDC00;

bool IsEscapedByte(wchar_t c) {
    return c >= 0xDC80 && c <= 0xDCFF;
}

// The character sets of the system's locales hold ASCII as ASCII, out of any
// shift state: such characters need no conversion, and paths are mostly made
// of them.
bool IsAscii(wchar_t c) {
    return c >= 0 && c < 0x80;
}

}  // namespace

void InitLocale() {
    std::setlocale(LC_ALL, "");
}

std::wstring Widen(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    std::mbstate_t state{};
    std::size_t i = 0;
    while (i < text.size()) {
        if (IsAscii(static_cast<unsigned char>(text[i])) && std::mbsinit(&state)) {
            out.push_back(static_cast<wchar_t>(text[i++]));
            continue;
        }
        wchar_t c = 0;
        const std::size_t n = std::mbrtowc(&c, text.data() + i, text.size() - i, &state);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
            out.push_back(kEscapeBase + static_cast<unsigned char>(text[i]));
            state = std::mbstate_t{};
            ++i;
        } else if (n == 0) {
            out.push_back(L'\0');
            ++i;
        } else {
            out.push_back(c);
            i += n;
        }
    }
    return out;
}

std::string Narrow(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    std::mbstate_t state{};
    char buffer[MB_LEN_MAX];
    for (wchar_t c : text) {
        if (IsAscii(c) && std::mbsinit(&state)) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (IsEscapedByte(c)) {
            out.push_back(static_cast<char>(c - kEscapeBase));
            continue;
        }
        const std::size_t n = std::wcrtomb(buffer, c, &state);
        if (n == static_cast<std::size_t>(-1)) {
            out.push_back('?');
            state = std::mbstate_t{};
        } else {
            out.append(buffer, n);
        }
    }
    return out;
}

std::wstring UnicodeFileName(std::wstring_view name) {
    // Linux names are bytes: carried as the UTF-8 bytes, which every locale
    // gives back unchanged when the path is narrowed.
    return Widen(ToUtf8(name));
}

}  // namespace platform
