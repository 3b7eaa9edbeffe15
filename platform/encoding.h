#pragma once
// Conversions between narrow texts (manifest bytes, keys, file names as the
// system stores them) and wide texts (window texts and paths).
#include <string>
#include <string_view>

namespace platform {

// Sets up the process's locale from its environment; call once at start-up
// before any conversion.
void InitLocale();

// Narrow to wide with the locale's character set. Bytes that do not decode are
// kept (as U+DC80..U+DCFF), so Narrow(Widen(x)) == x for every byte string.
std::wstring Widen(std::string_view text);

// Wide to narrow with the locale's character set; the inverse of Widen.
// Characters the character set lacks become '?'.
std::string Narrow(std::wstring_view text);

// Wide to UTF-8, for formats that fix their encoding (desktop entries, ZIP names).
std::string ToUtf8(std::wstring_view text);
// UTF-8 to wide; invalid bytes are replaced by U+FFFD.
std::wstring FromUtf8(std::string_view text);

// The path form of a file name given in Unicode (an archive entry's name):
// the file gets that name on the disk whatever the locale can spell, so two
// different names never become one.
std::wstring UnicodeFileName(std::wstring_view name);

}  // namespace platform
