#pragma once
// What a window backend provides to the shared window code. Internal to
// platform/: x11_window.cpp and headless_window.cpp implement it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/surface.h"
#include "platform/window.h"

namespace platform {

// Wakes the thread that waits in NativeWindow::WaitEvents. Thread-safe; it
// lives as long as anybody may still post to the window.
class Waker {
public:
    virtual ~Waker() = default;
    virtual void Wake() = 0;
};

class NativeWindow {
public:
    virtual ~NativeWindow() = default;

    virtual std::shared_ptr<Waker> GetWaker() = 0;
    virtual void Show() = 0;
    virtual void SetBounds(Rect bounds) = 0;
    virtual bool SetShape(const std::vector<std::uint8_t>& inside, int width, int height) = 0;
    virtual void SetIcon(const Surface& icon) = 0;
    virtual void Present(const Surface& picture) = 0;

    // Handles the native events that are waiting (exposure, keys, closing),
    // reporting them to the owner. First waits until an event arrives, the
    // waker is woken or timeout_ms have passed (-1: no limit, 0: no wait).
    // False when the connection is lost.
    virtual bool ProcessEvents(int timeout_ms) = 0;
};

// Creates the backend's window for `owner`, which receives its events.
std::unique_ptr<NativeWindow> CreateNativeWindow(Window& owner, Rect bounds, std::string* error);

}  // namespace platform
