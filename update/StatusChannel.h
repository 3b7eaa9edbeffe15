#pragma once
// The one private window message by which all work reports to the launcher
// window. The message's parameter is the status code. Numbers travel inline in
// the message; texts are heap objects that the poster hands over and the
// window frees after handling.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/window.h"

inline constexpr std::uint32_t WM_UPDATE_NOTIFY = platform::kUserMessage + 1;

// The unpacking of a package, which runs on a thread of its own, has ended;
// the payload is its ExtractionJob (transfer/ZipExtractor.h), which the window
// takes over as it does WM_UPDATE_NOTIFY's texts.
inline constexpr std::uint32_t WM_EXTRACT_DONE = platform::kUserMessage + 2;

enum NotifyCode : std::uintptr_t {
    NOTIFY_STATUS_TEXT = 1,     // payload std::wstring: a text for the status line
    NOTIFY_ERROR_CODE = 2,      // number: failure number of a finished download
    NOTIFY_TRANSFER_STATE = 3,  // number: 0 a download worker starts, 1 it ends
    NOTIFY_PROGRESS = 4,        // number: percentage 0 to 100 of the body received
    NOTIFY_COUNTER_TEXT = 5,    // counter: bytes received / announced, shown as "%d/%d"
    NOTIFY_DOWNLOAD_DONE = 6,   // payload std::string: the key when the download succeeded
};

// A message of `code` whose payload is `value`, a heap object that the window
// frees after handling.
template <typename Payload>
platform::PostedMessage PayloadMessage(NotifyCode code, Payload value) {
    platform::PostedMessage m;
    m.message = WM_UPDATE_NOTIFY;
    m.param = code;
    m.payload = new Payload(std::move(value));
    m.dispose = [](void* p) { delete static_cast<Payload*>(p); };
    return m;
}

// The messages of each code. A number and a counter are carried in the
// message's values; a code-5 counter without an announced length carries -1
// in its second value.
inline platform::PostedMessage StatusTextMessage(std::wstring text) {
    return PayloadMessage(NOTIFY_STATUS_TEXT, std::move(text));
}

inline platform::PostedMessage NumberMessage(NotifyCode code, std::int32_t value) {
    platform::PostedMessage m;
    m.message = WM_UPDATE_NOTIFY;
    m.param = code;
    m.values[0] = value;
    return m;
}

inline platform::PostedMessage CounterMessage(std::uint64_t received,
                                              std::optional<std::uint64_t> announced) {
    platform::PostedMessage m;
    m.message = WM_UPDATE_NOTIFY;
    m.param = NOTIFY_COUNTER_TEXT;
    m.values[0] = static_cast<std::int64_t>(received);
    m.values[1] = announced ? static_cast<std::int64_t>(*announced) : -1;
    return m;
}

inline platform::PostedMessage DownloadResultMessage(std::string key) {
    return PayloadMessage(NOTIFY_DOWNLOAD_DONE, std::move(key));
}

// The number of a code 2, 3 or 4 message.
inline std::int32_t NotifyNumber(const platform::PostedMessage& m) {
    return static_cast<std::int32_t>(m.values[0]);
}

// The text of a counter message: "%d/%d" with the bytes received and
// announced, or "%d" without an announced length.
std::wstring CounterText(const platform::PostedMessage& m);

// Hands `message` to the window. Without a window nothing is posted; when the
// post fails (the window is gone) its payload is freed here.
inline bool PostNotify(platform::WindowHandle window, const platform::PostedMessage& message) {
    const bool posted = window != 0 && platform::PostMessage(window, message);
    if (!posted && message.payload != nullptr) {
        message.dispose(message.payload);
    }
    return posted;
}

inline bool PostStatusText(platform::WindowHandle window, std::wstring text) {
    return window != 0 && PostNotify(window, StatusTextMessage(std::move(text)));
}

inline bool PostNumber(platform::WindowHandle window, NotifyCode code, std::int32_t value) {
    return PostNotify(window, NumberMessage(code, value));
}

inline bool PostDownloadResult(platform::WindowHandle window, std::string key) {
    return window != 0 && PostNotify(window, DownloadResultMessage(std::move(key)));
}

// How far a body has come: the counter and, when the length was announced,
// the percentage, posted together.
bool PostBodyProgress(platform::WindowHandle window, std::uint64_t received,
                      std::optional<std::uint64_t> announced);
