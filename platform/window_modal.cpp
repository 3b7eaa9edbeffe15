// The modal loop: it takes the posted messages, handles the native events,
// and paints or sleeps, until the dialog ends.
#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <utility>

#include "platform/native_window.h"
#include "platform/termination.h"
#include "platform/window.h"
#include "platform/window_queue.h"
#include "platform/window_stats.h"

namespace platform {

namespace {

// Posted messages handled in one go before input and paint get a turn, so
// that a flood of posts cannot shut out the keyboard.
constexpr int kPostedBatch = 64;

// While posts stream in, the loop looks at its queue at least this often
// without being woken for each post: a wake-up per post would cost the
// posting thread more than the post itself.
constexpr auto kPostedLatency = std::chrono::milliseconds(5);

// Paints are merged over this time at least, so that a stream of changes
// repaints the window some 50 times a second, not after every message.
constexpr auto kPaintInterval = std::chrono::milliseconds(20);

// A paint held back this long by messages that keep waiting runs anyway.
constexpr auto kPaintOverdue = std::chrono::milliseconds(40);

}  // namespace

int Window::RunModal() {
    queue_->SetRunning(true);
    while (!modal_ended_) {
        if (!RunOnce()) {
            modal_result_ = -1;
            break;
        }
    }
    queue_->SetRunning(false);
    modal_ended_ = false;
    return std::exchange(modal_result_, -1);
}

bool Window::RunOnce() {
    if (!HandlePosted()) {
        return false;
    }
    if (modal_ended_) {
        return true;
    }
    if (!native_->ProcessEvents(0)) {
        return false;
    }
    // The system asks the program to end: the owner is told so as if the
    // window had been closed.
    if (TakeTerminationRequest()) {
        OnNativeCommand(kCancelCommand);
    }
    if (modal_ended_) {
        return true;
    }
    const Clock::time_point now = Clock::now();
    const bool idle = queue_->Empty();
    if (PaintIsDue(idle, now)) {
        Paint(now);
        return true;
    }
    return !idle || Sleep(now);
}

bool Window::HandlePosted() {
    std::array<PostedMessage, kPostedBatch> batch;
    const std::size_t count = queue_->Take(batch);
    if (count > 0) {
        last_posted_ = Clock::now();
    }
    // What was taken but is not handled in this loop goes back, in its order.
    const auto rest = [&](std::size_t from) {
        return std::span<const PostedMessage>(batch).subspan(from, count - from);
    };
    for (std::size_t i = 0; i < count; ++i) {
        if (modal_ended_) {
            queue_->PutBack(rest(i));
            return true;
        }
        PostedMessage& m = batch[i];
        if (m.message == kQuitMessage) {
            queue_->PutBack(rest(i + 1));
            DisposePayload(m);
            return false;
        }
        Deliver(m);
    }
    return true;
}

void Window::Deliver(const PostedMessage& message) {
    WindowStats* stats = queue_->stats();
    if (!stats) {
        events_.OnPosted(message);
        return;
    }
    stats->OnPosted();
    const Clock::time_point started = Clock::now();
    events_.OnPosted(message);
    stats->OnHandled(Clock::now() - started);
}

bool Window::PaintIsDue(bool idle, Clock::time_point now) {
    if (!invalid_) {
        return false;
    }
    if (idle) {
        held_since_.reset();
        return now >= last_paint_ + kPaintInterval;
    }
    if (!held_since_) {
        held_since_ = now;
    }
    return now >= *held_since_ + kPaintOverdue;
}

void Window::Paint(Clock::time_point now) {
    invalid_ = false;
    last_paint_ = now;
    held_since_.reset();
    if (WindowStats* stats = queue_->stats()) {
        stats->OnPaint();
    }
    events_.OnPaint();
}

bool Window::Sleep(Clock::time_point now) {
    // Milliseconds until `when`, rounded up so that the loop wakes after it.
    const auto until = [now](Clock::time_point when) {
        return static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(std::max(when - now, Clock::duration{}))
                .count());
    };
    int timeout = invalid_ ? until(last_paint_ + kPaintInterval) : -1;
    const bool streaming = now < last_posted_ + kPostedLatency;
    if (streaming) {
        const int look = until(last_posted_ + kPostedLatency);
        timeout = timeout < 0 ? look : std::min(timeout, look);
    }
    if (!queue_->BeginSleep(!streaming)) {
        return true;
    }
    const bool ok = native_->ProcessEvents(timeout);
    queue_->EndSleep();
    return ok;
}

void Window::EndModal(int result) {
    modal_result_ = result;
    modal_ended_ = true;
}

void Window::OnNativeCommand(int id) {
    events_.OnCommand(id == 0 ? default_button_ : id);
}

}  // namespace platform
