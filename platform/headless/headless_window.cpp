#include <poll.h>

#include <mutex>

#include "platform/headless/headless.h"
#include "platform/native_window.h"
#include "platform/posix/posix_waker.h"

namespace platform {

namespace {

std::mutex g_state_lock;
headless::WindowState g_state;

class HeadlessWindow final : public NativeWindow {
public:
    explicit HeadlessWindow(Rect bounds) : waker_(std::make_shared<PipeWaker>()) {
        std::lock_guard<std::mutex> lock(g_state_lock);
        g_state = headless::WindowState{};
        g_state.exists = true;
        g_state.bounds = bounds;
    }

    ~HeadlessWindow() override {
        std::lock_guard<std::mutex> lock(g_state_lock);
        g_state.exists = false;
    }

    bool ok() const { return waker_->ok(); }

    std::shared_ptr<Waker> GetWaker() override { return waker_; }

    void Show() override {
        std::lock_guard<std::mutex> lock(g_state_lock);
        g_state.shown = true;
    }

    void SetBounds(Rect bounds) override {
        std::lock_guard<std::mutex> lock(g_state_lock);
        g_state.bounds = bounds;
    }

    bool SetShape(const std::vector<std::uint8_t>& inside, int width, int height) override {
        std::lock_guard<std::mutex> lock(g_state_lock);
        g_state.shape = inside;
        g_state.shape_width = width;
        g_state.shape_height = height;
        return true;
    }

    void SetIcon(const Surface&) override {}

    void Present(const Surface& picture) override {
        std::lock_guard<std::mutex> lock(g_state_lock);
        g_state.picture = picture;
        ++g_state.presents;
    }

    bool ProcessEvents(int timeout_ms) override {
        if (timeout_ms != 0) {
            pollfd fd{waker_->read_fd(), POLLIN, 0};
            ::poll(&fd, 1, timeout_ms);
        }
        waker_->Drain();
        return true;
    }

private:
    std::shared_ptr<PipeWaker> waker_;
};

}  // namespace

std::unique_ptr<NativeWindow> CreateNativeWindow(Window&, Rect bounds, std::string* error) {
    auto window = std::make_unique<HeadlessWindow>(bounds);
    if (!window->ok()) {
        *error = "headless: cannot create the wake-up pipe";
        return nullptr;
    }
    return window;
}

namespace headless {

WindowState CurrentWindow() {
    std::lock_guard<std::mutex> lock(g_state_lock);
    return g_state;
}

}  // namespace headless

}  // namespace platform
