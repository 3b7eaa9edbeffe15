/*
 * Turns a scrambled manifest file into text and the text into entries. The stored bytes first go
 * through the text-stream translation, then the repeating key is subtracted, then the text is cut
 * at its first zero byte; ReadEntries splits what is left into lines and fields. The translation
 * must come before the subtraction, because it applies to the stored bytes and decides which key
 * byte each of them meets.
 */
#include "manifest/ManifestReader.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "manifest/Settings.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"

namespace {

constexpr char kEndOfText = 0x1A;
constexpr std::size_t kFieldCount = 5;

std::optional<std::string> ReadWholeFile(const std::string& path) {
    const auto file = platform::File::Open(platform::Widen(path), platform::File::Mode::Read);
    if (!file) {
        return std::nullopt;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const std::int64_t n = file->Read(buffer, sizeof buffer);
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        // Tested after each block, so the content passes the limit by at most one buffer before
        // the read gives up. A file of exactly kMaxManifestBytes is still accepted.
        if (content.size() > kMaxManifestBytes) {
            return std::nullopt;
        }
    }
}

// "null" stands for an empty field, since empty pieces are dropped.
std::string FieldValue(std::string field) {
    return field == "null" ? std::string() : field;
}

}  // namespace

std::optional<std::string> ReadTextStream(const std::string& path) {
    const std::optional<std::string> stored = ReadWholeFile(path);
    if (!stored) {
        return std::nullopt;
    }
    std::string delivered;
    delivered.reserve(stored->size());
    for (std::size_t i = 0; i < stored->size() && (*stored)[i] != kEndOfText; ++i) {
        if ((*stored)[i] == '\r' && i + 1 < stored->size() && (*stored)[i + 1] == '\n') {
            continue;  // the pair arrives as its LF alone
        }
        delivered.push_back((*stored)[i]);
    }
    return delivered;
}

std::optional<std::string> ReadScrambledFile(const std::string& path) {
    return ReadScrambledFile(path, ManifestKey());
}

std::optional<std::string> ReadScrambledFile(const std::string& path, std::string_view key) {
    std::optional<std::string> text = ReadTextStream(path);
    if (!text) {
        std::fputs("cannot open in-file./n", stdout);
        return std::nullopt;
    }
    // The index counts delivered bytes, so a CR dropped by ReadTextStream uses up no key byte. The
    // key must not be empty, as the remainder by zero is undefined.
    for (std::size_t i = 0; i < text->size(); ++i) {
        (*text)[i] = static_cast<char>((*text)[i] - key[i % key.size()]);
    }
    // Without a zero byte find gives npos, and min then keeps the whole text.
    text->resize(std::min(text->find('\0'), text->size()));
    return text;
}

std::vector<std::string> SplitString(const std::string& text, const std::string& separator) {
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    for (std::size_t found = text.find(separator, pos); found != std::string::npos;
         found = text.find(separator, pos)) {
        if (found > pos) {
            pieces.push_back(text.substr(pos, found - pos));
        }
        // With "\r\n", the text "a\r\n\r\nb" gives "a", "\n" and "\nb": a blank line still yields
        // a piece, which callers clear with RemoveBlanks.
        pos = found + 1;
    }
    if (pos < text.size()) {
        pieces.push_back(text.substr(pos));
    }
    return pieces;
}

void RemoveBlanks(std::string& field) {
    std::erase_if(field, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

std::vector<ConfigEntry> ReadEntries(const std::string& text) {
    std::vector<ConfigEntry> entries;
    for (const std::string& line : SplitString(text, "\r\n")) {
        std::vector<std::string> fields = SplitString(line, ";");
        for (std::string& field : fields) {
            RemoveBlanks(field);
        }
        // Fields past the fifth are ignored. "a;;b;c;d" has only four pieces and is no entry, so
        // an empty field has to be written as "null".
        if (fields.size() >= kFieldCount) {
            entries.push_back({FieldValue(fields[0]), FieldValue(fields[1]), FieldValue(fields[2]),
                               FieldValue(fields[3]), FieldValue(fields[4])});
        }
    }
    return entries;
}
