#include "tools/Scrambler.h"

#include <algorithm>

namespace pack {

namespace {

constexpr std::size_t kKeyLength = 8;
constexpr char kEndOfText = 0x1A;
constexpr char kBlank = ' ';

char Scrambled(char plain, std::string_view key, std::size_t position) {
    return static_cast<char>(plain + key[position % kKeyLength]);
}

std::string Hex(char byte) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    const auto value = static_cast<unsigned char>(byte);
    return {'0', 'x', kDigits[value >> 4], kDigits[value & 0xF]};
}

}  // namespace

bool IsValidManifestKey(std::string_view key) {
    return key.size() == kKeyLength &&
           std::all_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::optional<std::string> ScrambleText(std::string_view plain, std::string_view key,
                                        std::string* error) {
    if (plain.find('\0') != std::string_view::npos) {
        *error = "the text holds a zero byte, where the launcher's reading would stop";
        return std::nullopt;
    }
    std::string stored;
    std::size_t position = 0;  // in the text stream the launcher reads
    const auto store = [&](char plain_byte) {
        const char byte = Scrambled(plain_byte, key, position++);
        if (byte == '\n') {
            stored.push_back('\r');  // the pair arrives as this LF alone
        }
        stored.push_back(byte);
    };
    for (std::size_t offset = 0; offset < plain.size(); ++offset) {
        const char byte = plain[offset];
        // Under a lowercase key only bytes 0xA0 to 0xB9 can meet 0x1A. They
        // never separate fields or lines, so a blank before one joins its field.
        std::size_t blanks = 0;
        while (Scrambled(byte, key, position) == kEndOfText) {
            if (++blanks == kKeyLength) {
                *error = "byte " + Hex(byte) + " at offset " + std::to_string(offset) +
                         " would be stored as 0x1A, which ends the launcher's reading, and "
                         "the key has no other letter to shift it to";
                return std::nullopt;
            }
            store(kBlank);
        }
        store(byte);
    }
    return stored;
}

}  // namespace pack
