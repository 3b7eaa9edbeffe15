#include "update/StatusChannel.h"

#include <charconv>

std::wstring CounterText(const platform::PostedMessage& m) {
    // Made for every chunk of a download, so it is put together directly.
    char digits[24];
    std::wstring text;
    text.reserve(2 * sizeof digits);
    const auto append = [&](std::uint64_t number) {
        char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        text.append(digits + 0, end);
    };
    append(static_cast<std::uint64_t>(m.values[0]));
    if (m.values[1] >= 0) {
        text.push_back(L'/');
        append(static_cast<std::uint64_t>(m.values[1]));
    }
    return text;
}

bool PostBodyProgress(platform::WindowHandle window, std::uint64_t received,
                      std::optional<std::uint64_t> announced) {
    if (window == 0) {
        return false;
    }
    // Without an announced length there is nothing to count towards.
    if (!announced || *announced == 0) {
        return platform::PostMessage(window, CounterMessage(received, std::nullopt));
    }
    const platform::PostedMessage pair[] = {
        CounterMessage(received, announced),
        NumberMessage(NOTIFY_PROGRESS, static_cast<std::int32_t>(received * 100 / *announced))};
    return platform::PostMessages(window, pair);
}
