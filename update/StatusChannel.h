#pragma once
// The one private window message by which all work reports to the launcher
// window. The second parameter is the status code; the payload is a heap
// object that the poster hands over and the window frees after handling.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/window.h"

inline constexpr std::uint32_t WM_UPDATE_NOTIFY = platform::kUserMessage + 1;

// The unpacking of a package, which runs on a thread of its own, has ended;
// the payload is its ExtractionJob (transfer/ZipExtractor.h), which the window
// takes over as it does WM_UPDATE_NOTIFY's payloads.
inline constexpr std::uint32_t WM_EXTRACT_DONE = platform::kUserMessage + 2;

enum NotifyCode : std::uintptr_t {
    NOTIFY_STATUS_TEXT = 1,     // std::wstring: a text for the status line
    NOTIFY_ERROR_CODE = 2,      // std::int32_t: failure number of a finished download
    NOTIFY_TRANSFER_STATE = 3,  // std::int32_t: 0 a download worker starts, 1 it ends
    NOTIFY_PROGRESS = 4,        // std::int32_t: percentage 0 to 100 of the body received
    NOTIFY_COUNTER_TEXT = 5,    // std::wstring: "%d/%d", bytes received / announced
    NOTIFY_DOWNLOAD_DONE = 6,   // std::string: the key when the download succeeded, else empty
};

// Hands `payload` to the window. Without a window nothing is posted; when the
// post fails (the window is gone) the payload is freed here.
template <typename T>
bool PostNotify(platform::WindowHandle window, NotifyCode code, std::unique_ptr<T> payload) {
    if (window == 0) {
        return false;
    }
    T* handed_over = payload.release();
    const bool posted = platform::PostMessage(window, WM_UPDATE_NOTIFY, code, handed_over,
                                              [](void* p) { delete static_cast<T*>(p); });
    if (!posted) {
        delete handed_over;
    }
    return posted;
}

inline bool PostStatusText(platform::WindowHandle window, std::wstring text) {
    return PostNotify(window, NOTIFY_STATUS_TEXT, std::make_unique<std::wstring>(std::move(text)));
}

inline bool PostNumber(platform::WindowHandle window, NotifyCode code, std::int32_t value) {
    return PostNotify(window, code, std::make_unique<std::int32_t>(value));
}

inline bool PostCounterText(platform::WindowHandle window, std::wstring text) {
    return PostNotify(window, NOTIFY_COUNTER_TEXT, std::make_unique<std::wstring>(std::move(text)));
}

inline bool PostDownloadResult(platform::WindowHandle window, std::string key) {
    return PostNotify(window, NOTIFY_DOWNLOAD_DONE, std::make_unique<std::string>(std::move(key)));
}
