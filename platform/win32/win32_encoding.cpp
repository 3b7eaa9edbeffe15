// Narrow texts are in the thread's ANSI code page, as the system's own
// "A" functions take them.
#include "platform/win32/win32.h"

#include <clocale>

#include "platform/encoding.h"

namespace platform {

namespace {

// Bytes that do not decode are carried as U+DC80..U+DCFF, so that any byte
// string survives a round trip through a wide text.
constexpr wchar_t kEscapeBase = 0xDC00;

bool IsEscapedByte(wchar_t c) {
    return c >= 0xDC80 && c <= 0xDCFF;
}

struct CodePage {
    UINT id = CP_ACP;
    UINT max_char_size = 1;
};

CodePage ThreadCodePage() {
    CPINFOEXW info{};
    if (!::GetCPInfoExW(CP_THREAD_ACP, 0, &info)) {
        return {};
    }
    return {info.CodePage, info.MaxCharSize};
}

// How many bytes the character that starts at `text` takes.
std::size_t CharacterLength(const CodePage& page, std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (page.id == CP_UTF8) {
        return lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
    }
    if (page.max_char_size > 1 && ::IsDBCSLeadByteEx(page.id, lead)) {
        return 2;
    }
    return 1;
}

}  // namespace

void InitLocale() {
    std::setlocale(LC_ALL, "");
}

std::wstring Widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const CodePage page = ThreadCodePage();
    const int size = static_cast<int>(text.size());
    // Most texts decode whole.
    const int whole =
        ::MultiByteToWideChar(page.id, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (whole > 0) {
        std::wstring out(static_cast<std::size_t>(whole), L'\0');
        ::MultiByteToWideChar(page.id, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), whole);
        return out;
    }
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = CharacterLength(page, text.substr(i));
        wchar_t decoded[2];
        const int n = i + length <= text.size()
                          ? ::MultiByteToWideChar(page.id, MB_ERR_INVALID_CHARS, text.data() + i,
                                                  static_cast<int>(length), decoded, 2)
                          : 0;
        if (n <= 0) {
            out.push_back(kEscapeBase + static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        out.append(decoded, static_cast<std::size_t>(n));
        i += length;
    }
    return out;
}

std::string Narrow(std::wstring_view text) {
    const CodePage page = ThreadCodePage();
    // UTF-8 takes neither flags nor a default character; everything maps.
    const DWORD flags = page.id == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const char* const missing = page.id == CP_UTF8 ? nullptr : "?";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (IsEscapedByte(text[i])) {
            out.push_back(static_cast<char>(text[i] - kEscapeBase));
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !IsEscapedByte(text[end])) {
            ++end;
        }
        const int count = static_cast<int>(end - i);
        const int n = ::WideCharToMultiByte(page.id, flags, text.data() + i, count, nullptr, 0,
                                            missing, nullptr);
        if (n > 0) {
            const std::size_t at = out.size();
            out.resize(at + static_cast<std::size_t>(n));
            ::WideCharToMultiByte(page.id, flags, text.data() + i, count, out.data() + at, n,
                                  missing, nullptr);
        }
        i = end;
    }
    return out;
}

std::wstring UnicodeFileName(std::wstring_view name) {
    // Windows names are UTF-16 already.
    return std::wstring(name);
}

}  // namespace platform
