#pragma once
// Names that Windows cannot hold as they are given. A package must install the
// same way on every system, so an entry with such a name fails everywhere,
// and the publisher's tool refuses to pack a file that has one.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

// Why Windows cannot hold `name` (folders separated by "/" or "\"), or none
// when it can. The levels "." and ".." only lead elsewhere and are left to
// whoever cleans the name.
inline std::optional<std::string> WindowsNameProblem(std::wstring_view name) {
    constexpr std::wstring_view kSeparators = L"/\\";
    constexpr std::string_view kForbidden = "<>:\"|?*";
    constexpr std::string_view kDevices[] = {"CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$",
                                             "COM1", "COM2", "COM3", "COM4", "COM5",   "COM6",
                                             "COM7", "COM8", "COM9", "LPT1", "LPT2",   "LPT3",
                                             "LPT4", "LPT5", "LPT6", "LPT7", "LPT8",   "LPT9"};
    for (std::size_t start = 0; start < name.size();) {
        const std::size_t end = std::min(name.find_first_of(kSeparators, start), name.size());
        const std::wstring_view level = name.substr(start, end - start);
        start = end + 1;
        if (level.empty() || level == L"." || level == L"..") {
            continue;
        }
        for (const wchar_t c : level) {
            if (c < 0x20) {
                return "a name holds a control character, which Windows does not allow";
            }
            if (c < 0x80 && kForbidden.find(static_cast<char>(c)) != std::string_view::npos) {
                return "a name holds \"" + std::string(1, static_cast<char>(c)) +
                       "\", which Windows does not allow in a name";
            }
        }
        if (level.back() == L'.' || level.back() == L' ') {
            return "a name ends in a dot or a space, which Windows drops";
        }
        // A device name stays one with any extension, in any case, and with
        // spaces before the extension.
        std::wstring_view stem = level.substr(0, level.find(L'.'));
        stem = stem.substr(0, stem.find_last_not_of(L' ') + 1);
        for (const std::string_view device : kDevices) {
            const auto same = [](wchar_t a, char b) {
                return (a >= L'a' && a <= L'z' ? a - L'a' + L'A' : a) == static_cast<wchar_t>(b);
            };
            if (std::equal(stem.begin(), stem.end(), device.begin(), device.end(), same)) {
                return "Windows reserves the name \"" + std::string(device) + "\" for a device";
            }
        }
    }
    return std::nullopt;
}
