#include "platform/window.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/font.h"
#include "platform/native_window.h"
#include "platform/termination.h"

namespace platform {

namespace {

// Control texts use the dialog template's font: 9 points at 96 dots per inch.
// The system's black text would vanish on the launcher's dark skin.
constexpr int kControlFontPixels = 12;
constexpr Pixel kControlTextColour = MakePixel(236, 228, 212);

using Clock = std::chrono::steady_clock;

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

// A poster waiting for room goes on when the window has taken nothing for
// this long.
constexpr auto kFullQueueWait = std::chrono::milliseconds(100);

// What a window did, for the benchmarks: kept only when the environment
// variable QUORVIN_WINDOW_STATS names a file, to which each window adds one
// line when it goes away. Off, it costs one test of a null pointer.
class WindowStats {
public:
    static std::unique_ptr<WindowStats> CreateIfWanted() {
        static const char* const file = std::getenv("QUORVIN_WINDOW_STATS");
        return file ? std::make_unique<WindowStats>(file) : nullptr;
    }

    explicit WindowStats(const char* file) : file_(file) {}

    // Called with g_lock held.
    void OnQueued(std::size_t waiting) { max_waiting_ = std::max(max_waiting_, waiting); }

    void OnPosted() {
        const auto now = Clock::now();
        if (posts_++ == 0) {
            first_post_ = now;
            paints_before_first_post_ = paints_;
        }
        last_post_ = now;
        paints_until_last_post_ = paints_;
        longest_gap_ = std::max(longest_gap_, now - std::max(first_post_, last_paint_));
    }

    void OnPaint() {
        ++paints_;
        last_paint_ = Clock::now();
    }

    // A posted message's handler took `took`: all that time the window
    // answered nothing, neither input nor paint.
    void OnHandled(Clock::duration took) { longest_handler_ = std::max(longest_handler_, took); }

    // Called with g_lock held.
    void Report() const {
        std::FILE* out = std::fopen(file_, "a");
        if (out == nullptr) {
            return;
        }
        using Ms = std::chrono::duration<double, std::milli>;
        std::fprintf(
            out,
            "posts=%llu paints=%llu span_ms=%.1f longest_gap_ms=%.1f max_waiting=%zu "
            "longest_handler_ms=%.1f\n",
            static_cast<unsigned long long>(posts_),
            static_cast<unsigned long long>(paints_until_last_post_ - paints_before_first_post_),
            Ms(last_post_ - first_post_).count(), Ms(longest_gap_).count(), max_waiting_,
            Ms(longest_handler_).count());
        std::fclose(out);
    }

private:
    const char* file_;
    std::size_t max_waiting_ = 0;
    std::uint64_t posts_ = 0;
    std::uint64_t paints_ = 0;
    std::uint64_t paints_before_first_post_ = 0;
    std::uint64_t paints_until_last_post_ = 0;
    Clock::time_point first_post_;
    Clock::time_point last_post_;
    Clock::time_point last_paint_;
    Clock::duration longest_gap_{};
    Clock::duration longest_handler_{};
};

}  // namespace

// Guarded by g_lock, but for `owner` and `waker`, which never change.
struct MessageQueue {
    std::deque<PostedMessage> messages;
    std::shared_ptr<Waker> waker;
    std::unique_ptr<WindowStats> stats;
    // The thread that made the window; its own posts never wait.
    std::thread::id owner;
    // The loop runs, so a full queue will be drained.
    bool running = false;
    // The loop waits for events; it wants a wake for any post when
    // wake_on_post is set, otherwise only when the queue is full.
    bool asleep = false;
    bool wake_on_post = false;
    bool woken = false;
    // Posters waiting for room, and how many messages the loop has taken.
    std::condition_variable room;
    int waiting_posters = 0;
    std::uint64_t taken = 0;
    // The loop took nothing while a poster waited: posters do not wait.
    bool stalled = false;

    bool Full() const { return messages.size() >= kPostedQueueLimit; }

    void WakeIfWanted() {
        if (asleep && !woken && (wake_on_post || Full())) {
            woken = true;
            waker->Wake();
        }
    }
};

struct Window::Control {
    int id;
    ControlKind kind;
    Rect bounds;
    std::wstring text;
    bool visible = true;
    int minimum = 0;
    int maximum = 100;
    int step = 10;
    int position = 0;
};

namespace {

// Every live window's queue by handle. Handles are never reused, so a post to
// a window that is gone finds nothing. One lock guards the table and all
// queues: a post pushes while the window cannot go away underneath it.
std::mutex g_lock;
WindowHandle g_next_handle = 1;

std::map<WindowHandle, std::shared_ptr<MessageQueue>>& Queues() {
    static std::map<WindowHandle, std::shared_ptr<MessageQueue>> queues;
    return queues;
}

void DisposeAll(std::deque<PostedMessage>& messages) {
    for (PostedMessage& m : messages) {
        if (m.payload != nullptr && m.dispose != nullptr) {
            m.dispose(m.payload);
        }
    }
    messages.clear();
}

// Waits, with g_lock held in `lock`, while the queue is full and its window's
// loop takes messages from it.
void WaitForRoom(std::unique_lock<std::mutex>& lock, const std::shared_ptr<MessageQueue>& queue) {
    queue->WakeIfWanted();
    ++queue->waiting_posters;
    std::uint64_t taken = queue->taken;
    while (queue->Full() && queue->running && !queue->stalled) {
        if (queue->room.wait_for(lock, kFullQueueWait) == std::cv_status::timeout) {
            // Nothing taken for a while: a handler may be waiting for this very
            // poster, so posts go in unchecked until the window takes one again.
            queue->stalled = queue->taken == taken;
            taken = queue->taken;
        }
    }
    --queue->waiting_posters;
}

}  // namespace

bool PostMessages(WindowHandle window, std::span<const PostedMessage> messages) {
    std::unique_lock<std::mutex> lock(g_lock);
    auto& queues = Queues();
    auto it = queues.find(window);
    if (it == queues.end()) {
        return false;
    }
    MessageQueue* queue = it->second.get();
    if (queue->Full() && queue->running && std::this_thread::get_id() != queue->owner) {
        // Keeps the queue while the lock is let go.
        const std::shared_ptr<MessageQueue> kept = it->second;
        WaitForRoom(lock, kept);
        // The window may have gone meanwhile.
        if (queues.find(window) == queues.end()) {
            return false;
        }
    }
    queue->messages.insert(queue->messages.end(), messages.begin(), messages.end());
    if (queue->stats) {
        queue->stats->OnQueued(queue->messages.size());
    }
    queue->WakeIfWanted();
    return true;
}

bool PostMessage(WindowHandle window, const PostedMessage& message) {
    return PostMessages(window, std::span<const PostedMessage>(&message, 1));
}

bool PostMessage(WindowHandle window, std::uint32_t message, std::uintptr_t param, void* payload,
                 PayloadDisposer dispose) {
    PostedMessage posted;
    posted.message = message;
    posted.param = param;
    posted.payload = payload;
    posted.dispose = dispose;
    return PostMessage(window, posted);
}

std::unique_ptr<Window> Window::Create(WindowEvents& events, Rect bounds, std::string* error) {
    std::unique_ptr<Window> window(new Window(events, bounds));
    window->native_ = CreateNativeWindow(*window, bounds, error);
    if (!window->native_) {
        return nullptr;
    }
    window->queue_ = std::make_shared<MessageQueue>();
    window->queue_->waker = window->native_->GetWaker();
    window->queue_->stats = WindowStats::CreateIfWanted();
    window->queue_->owner = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(g_lock);
    window->handle_ = g_next_handle++;
    Queues()[window->handle_] = window->queue_;
    return window;
}

Window::Window(WindowEvents& events, Rect bounds) : events_(events), bounds_(bounds) {}

Window::~Window() {
    std::deque<PostedMessage> pending;
    if (handle_ != 0) {
        std::lock_guard<std::mutex> lock(g_lock);
        Queues().erase(handle_);
        pending.swap(queue_->messages);
        if (queue_->stats) {
            queue_->stats->Report();
        }
    }
    DisposeAll(pending);
}

void Window::Show() {
    native_->Show();
}

void Window::SetBounds(Rect bounds) {
    bounds_ = bounds;
    native_->SetBounds(bounds);
    Invalidate();
}

bool Window::SetShape(const std::vector<std::uint8_t>& inside, int width, int height) {
    return native_->SetShape(inside, width, height);
}

void Window::SetIcon(const Surface& icon) {
    native_->SetIcon(icon);
}

void Window::Invalidate() {
    invalid_ = true;
}

void Window::Present(const Surface& picture) {
    const bool has_visible_text = std::any_of(
        controls_.begin(), controls_.end(),
        [](const auto& c) { return c.kind == ControlKind::Text && c.visible && !c.text.empty(); });
    if (!has_visible_text) {
        native_->Present(picture);
        return;
    }
    Surface composed = picture;
    DrawControls(composed);
    native_->Present(composed);
}

void Window::DrawControls(Surface& picture) const {
    static const std::unique_ptr<Font> font = Font::CreateDefault(kControlFontPixels);
    if (!font) {
        return;
    }
    for (const Control& c : controls_) {
        if (c.kind != ControlKind::Text || !c.visible || c.text.empty()) {
            continue;
        }
        // Centred in the box, cut at its edges.
        Surface box(c.bounds.width, c.bounds.height, 0);
        for (int y = 0; y < box.height; ++y) {
            for (int x = 0; x < box.width; ++x) {
                if (picture.Contains(c.bounds.x + x, c.bounds.y + y)) {
                    box.At(x, y) = picture.At(c.bounds.x + x, c.bounds.y + y);
                }
            }
        }
        const int tx = (box.width - font->TextWidth(c.text)) / 2;
        const int ty = (box.height - font->LineHeight()) / 2;
        font->DrawText(box, tx, ty, c.text, kControlTextColour);
        for (int y = 0; y < box.height; ++y) {
            for (int x = 0; x < box.width; ++x) {
                if (picture.Contains(c.bounds.x + x, c.bounds.y + y)) {
                    picture.At(c.bounds.x + x, c.bounds.y + y) = box.At(x, y);
                }
            }
        }
    }
}

int Window::RunModal() {
    SetRunning(true);
    while (!modal_ended_) {
        if (!HandlePosted()) {
            modal_result_ = -1;
            break;
        }
        if (modal_ended_) {
            break;
        }
        if (!native_->ProcessEvents(0)) {
            modal_result_ = -1;
            break;
        }
        // The system asks the program to end: the owner is told so as if the
        // window had been closed.
        if (TakeTerminationRequest()) {
            OnNativeCommand(kCancelCommand);
        }
        if (modal_ended_) {
            break;
        }
        const Clock::time_point now = Clock::now();
        bool idle;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            idle = queue_->messages.empty();
        }
        if (PaintIsDue(idle, now)) {
            invalid_ = false;
            last_paint_ = now;
            held_since_.reset();
            if (queue_->stats) {
                queue_->stats->OnPaint();
            }
            events_.OnPaint();
            continue;
        }
        if (idle && !Sleep(now)) {
            modal_result_ = -1;
            break;
        }
    }
    SetRunning(false);
    modal_ended_ = false;
    return std::exchange(modal_result_, -1);
}

void Window::SetRunning(bool running) {
    std::lock_guard<std::mutex> lock(g_lock);
    queue_->running = running;
    if (!running) {
        queue_->room.notify_all();
    }
}

bool Window::HandlePosted() {
    std::array<PostedMessage, kPostedBatch> batch;
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        std::deque<PostedMessage>& messages = queue_->messages;
        count = std::min(batch.size(), messages.size());
        std::copy_n(messages.begin(), count, batch.begin());
        messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(count));
        queue_->taken += count;
        queue_->stalled = false;
        // Posters that wait for room go on once half the queue is free.
        if (queue_->waiting_posters > 0 && messages.size() <= kPostedQueueLimit / 2) {
            queue_->room.notify_all();
        }
    }
    if (count > 0) {
        last_posted_ = Clock::now();
    }
    // What was taken but is not handled in this loop goes back, in its order.
    const auto put_back = [&](std::size_t from) {
        std::lock_guard<std::mutex> lock(g_lock);
        queue_->messages.insert(queue_->messages.begin(),
                                batch.begin() + static_cast<std::ptrdiff_t>(from),
                                batch.begin() + static_cast<std::ptrdiff_t>(count));
    };
    for (std::size_t i = 0; i < count; ++i) {
        if (modal_ended_) {
            put_back(i);
            return true;
        }
        PostedMessage& m = batch[i];
        if (m.message == kQuitMessage) {
            put_back(i + 1);
            if (m.payload != nullptr && m.dispose != nullptr) {
                m.dispose(m.payload);
            }
            return false;
        }
        if (!queue_->stats) {
            events_.OnPosted(m);
            continue;
        }
        queue_->stats->OnPosted();
        const Clock::time_point started = Clock::now();
        events_.OnPosted(m);
        queue_->stats->OnHandled(Clock::now() - started);
    }
    return true;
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
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!queue_->messages.empty()) {
            return true;
        }
        queue_->asleep = true;
        queue_->woken = false;
        queue_->wake_on_post = !streaming;
    }
    const bool ok = native_->ProcessEvents(timeout);
    std::lock_guard<std::mutex> lock(g_lock);
    queue_->asleep = false;
    return ok;
}

void Window::EndModal(int result) {
    modal_result_ = result;
    modal_ended_ = true;
}

void Window::OnNativeCommand(int id) {
    events_.OnCommand(id == 0 ? default_button_ : id);
}

Window::Control* Window::Find(int id) {
    for (Control& c : controls_) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

const Window::Control* Window::Find(int id) const {
    return const_cast<Window*>(this)->Find(id);
}

void Window::AddControl(int id, ControlKind kind, Rect bounds, std::wstring text) {
    Control c{id, kind, bounds, std::move(text)};
    controls_.push_back(std::move(c));
    Invalidate();
}

bool Window::HasControl(int id) const {
    return Find(id) != nullptr;
}

void Window::SetControlText(int id, std::wstring_view text) {
    if (Control* c = Find(id)) {
        if (c->text != text) {
            c->text = text;
            Invalidate();
        }
    }
}

std::wstring Window::ControlText(int id) const {
    const Control* c = Find(id);
    return c ? c->text : std::wstring();
}

void Window::ShowControl(int id, bool visible) {
    if (Control* c = Find(id)) {
        c->visible = visible;
        Invalidate();
    }
}

bool Window::IsControlVisible(int id) const {
    const Control* c = Find(id);
    return c != nullptr && c->visible;
}

void Window::SetControlBounds(int id, Rect bounds) {
    if (Control* c = Find(id)) {
        c->bounds = bounds;
        Invalidate();
    }
}

Rect Window::ControlBounds(int id) const {
    const Control* c = Find(id);
    return c ? c->bounds : Rect{};
}

void Window::SetProgressRange(int id, int minimum, int maximum) {
    if (Control* c = Find(id)) {
        c->minimum = minimum;
        c->maximum = maximum;
        c->position = std::clamp(c->position, minimum, std::max(minimum, maximum));
    }
}

void Window::SetProgressStep(int id, int step) {
    if (Control* c = Find(id)) {
        c->step = step;
    }
}

void Window::SetProgressPos(int id, int position) {
    if (Control* c = Find(id)) {
        c->position = std::clamp(position, c->minimum, std::max(c->minimum, c->maximum));
    }
}

int Window::ProgressPos(int id) const {
    const Control* c = Find(id);
    return c ? c->position : 0;
}

}  // namespace platform
