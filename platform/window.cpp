#include "platform/window.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "platform/font.h"
#include "platform/native_window.h"

namespace platform {

namespace {

// Control texts use the dialog template's font: 9 points at 96 dots per inch.
// The system's black text would vanish on the launcher's dark skin.
constexpr int kControlFontPixels = 12;
constexpr Pixel kControlTextColour = MakePixel(236, 228, 212);

// Posted messages handled in one go before input and paint get a turn, so
// that a flood of posts cannot shut out the keyboard.
constexpr int kPostedBatch = 64;

struct PostedMessage {
    std::uint32_t message;
    std::uintptr_t param;
    void* payload;
    PayloadDisposer dispose;
};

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

    // Called with g_lock held.
    void Report() const {
        std::FILE* out = std::fopen(file_, "a");
        if (out == nullptr) {
            return;
        }
        using Ms = std::chrono::duration<double, std::milli>;
        std::fprintf(
            out, "posts=%llu paints=%llu span_ms=%.1f longest_gap_ms=%.1f max_waiting=%zu\n",
            static_cast<unsigned long long>(posts_),
            static_cast<unsigned long long>(paints_until_last_post_ - paints_before_first_post_),
            Ms(last_post_ - first_post_).count(), Ms(longest_gap_).count(), max_waiting_);
        std::fclose(out);
    }

private:
    using Clock = std::chrono::steady_clock;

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
};

}  // namespace

struct MessageQueue {
    std::deque<PostedMessage> messages;
    std::shared_ptr<Waker> waker;
    std::unique_ptr<WindowStats> stats;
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

}  // namespace

bool PostMessage(WindowHandle window, std::uint32_t message, std::uintptr_t param, void* payload,
                 PayloadDisposer dispose) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto& queues = Queues();
    auto it = queues.find(window);
    if (it == queues.end()) {
        return false;
    }
    MessageQueue* queue = it->second.get();
    const bool was_empty = queue->messages.empty();
    queue->messages.push_back(PostedMessage{message, param, payload, dispose});
    if (queue->stats) {
        queue->stats->OnQueued(queue->messages.size());
    }
    // The loop drains the queue before it waits again, so one wake per
    // non-empty stretch is enough.
    if (was_empty) {
        queue->waker->Wake();
    }
    return true;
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
    while (!modal_ended_) {
        bool quit = false;
        for (int i = 0; i < kPostedBatch && !modal_ended_; ++i) {
            PostedMessage m;
            {
                std::lock_guard<std::mutex> lock(g_lock);
                if (queue_->messages.empty()) {
                    break;
                }
                m = queue_->messages.front();
                queue_->messages.pop_front();
            }
            if (m.message == kQuitMessage) {
                if (m.payload != nullptr && m.dispose != nullptr) {
                    m.dispose(m.payload);
                }
                quit = true;
                break;
            }
            if (queue_->stats) {
                queue_->stats->OnPosted();
            }
            events_.OnPosted(m.message, m.param, m.payload);
        }
        if (quit) {
            modal_result_ = -1;
            break;
        }
        if (modal_ended_) {
            break;
        }
        if (!native_->ProcessEvents(false)) {
            modal_result_ = -1;
            break;
        }
        if (modal_ended_) {
            break;
        }
        bool idle;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            idle = queue_->messages.empty();
        }
        if (idle && invalid_) {
            invalid_ = false;
            if (queue_->stats) {
                queue_->stats->OnPaint();
            }
            events_.OnPaint();
            continue;
        }
        if (idle && !native_->ProcessEvents(true)) {
            modal_result_ = -1;
            break;
        }
    }
    modal_ended_ = false;
    return std::exchange(modal_result_, -1);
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
