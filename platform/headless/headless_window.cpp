/*
 * Stands in for a real window by recording what it is told in one state that all windows share,
 * guarded by one lock; CurrentWindow returns a copy of it. ProcessEvents has no native events to
 * handle and only sleeps until the waker is woken or the time is up.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/headless/headless.h"
#include "platform/native_window.h"

namespace platform {

namespace {

std::mutex g_state_lock;
headless::WindowState g_state;

// Wakes the window's loop: a flag that the loop waits for.
class SignalWaker final : public Waker {
public:
    void Wake() override {
        {
            std::lock_guard<std::mutex> lock(lock_);
            woken_ = true;
        }
        // Notified after unlocking, so the waiting thread does not wake only to block on the lock.
        signal_.notify_one();
    }

    // Waits until woken or `timeout_ms` have passed (-1: no limit), and
    // takes the wake.
    void Wait(int timeout_ms) {
        std::unique_lock<std::mutex> lock(lock_);
        if (timeout_ms < 0) {
            // The flag is checked before sleeping, so a wake that came earlier is not lost;
            // several wakes before one wait count as one.
            signal_.wait(lock, [this] { return woken_; });
        } else {
            signal_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return woken_; });
        }
        woken_ = false;
    }

private:
    std::mutex lock_;
    std::condition_variable signal_;
    bool woken_ = false;
};

class HeadlessWindow final : public NativeWindow {
public:
    explicit HeadlessWindow(Rect bounds) : waker_(std::make_shared<SignalWaker>()) {
        std::lock_guard<std::mutex> lock(g_state_lock);
        // Each new window starts from a blank record; the previous window's picture and counts are
        // gone.
        g_state = headless::WindowState{};
        g_state.exists = true;
        g_state.bounds = bounds;
    }

    ~HeadlessWindow() override {
        std::lock_guard<std::mutex> lock(g_state_lock);
        // Only this flag changes, so the last picture and the counts can still be read afterwards.
        g_state.exists = false;
    }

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
        waker_->Wait(timeout_ms);
        return true;
    }

private:
    // Shared, because another thread may still hold the waker and call Wake after the window is
    // gone.
    std::shared_ptr<SignalWaker> waker_;
};

}  // namespace

std::unique_ptr<NativeWindow> CreateNativeWindow(Window&, Rect bounds, std::string*) {
    return std::make_unique<HeadlessWindow>(bounds);
}

namespace headless {

WindowState CurrentWindow() {
    std::lock_guard<std::mutex> lock(g_state_lock);
    return g_state;
}

}  // namespace headless

}  // namespace platform
