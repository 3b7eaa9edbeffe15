#pragma once
// Reading the scrambled version manifests and splitting their lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/ConfigEntry.h"

// The largest manifest read or downloaded: some 28,000 entries of 150 bytes,
// far beyond what a release names. Anything larger is not a manifest, and
// would only cost memory and time at every start.
inline constexpr std::uint64_t kMaxManifestBytes = 4 << 20;

// The bytes a text-mode read of the file delivers: a stored CR LF pair arrives
// as one LF, a lone CR arrives unchanged, and a stored 0x1A ends the input.
// None when the file cannot be read or holds more than kMaxManifestBytes.
std::optional<std::string> ReadTextStream(const std::string& path);

// The descrambled text of a manifest, up to its first zero byte. Byte i of
// the text stream is stored as plain byte + key[i mod 8]. When the file cannot
// be read, "cannot open in-file./n" goes to standard output and the result is
// none. The first form uses the build's key.
std::optional<std::string> ReadScrambledFile(const std::string& path);
std::optional<std::string> ReadScrambledFile(const std::string& path, std::string_view key);

// The non-empty pieces of `text` between occurrences of `separator`. The
// search resumes one byte after each separator's start, so with "\r\n" every
// piece after the first begins with the separator's LF.
std::vector<std::string> SplitString(const std::string& text, const std::string& separator);

// Removes every space, tab, CR and LF, wherever it stands in the field.
void RemoveBlanks(std::string& field);

// The entries of a descrambled manifest text in the order of its lines: each
// line split with SplitString on CR LF and ";", its fields' blanks removed;
// a line of fewer than five fields is no entry, and a field that reads "null"
// is empty. Where a key has several lines, the last one counts.
std::vector<ConfigEntry> ReadEntries(const std::string& text);
