#pragma once
// Top-level windows, their message queues and the modal loop.
//
// A window is reached from any thread through its handle. Posted messages go
// into the window's queue; the thread that runs the modal loop takes them out
// in the order each poster made them. The window is drawn by its owner: it
// hands over a finished picture of the whole client area (Present), and the
// window puts its visible text controls on top of it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/surface.h"

namespace platform {

// 0 stands for no window.
using WindowHandle = std::uintptr_t;

inline constexpr std::uint32_t kQuitMessage = 0x0012;
inline constexpr std::uint32_t kUserMessage = 0x0400;

// The command that Escape and the window manager's close button give.
inline constexpr int kCancelCommand = 2;

// Messages that may wait in one window's queue before a poster on another
// thread waits for room.
inline constexpr std::size_t kPostedQueueLimit = 10000;

// Frees a posted payload that its window never handled.
using PayloadDisposer = void (*)(void* payload);

// A message in a window's queue. `param` and `values` travel inline, so that
// a message that carries only numbers costs no allocation; `payload`, when
// set, is a heap object that passes to the window with the message, and
// `dispose` frees it when the window goes away before handling it.
struct PostedMessage {
    std::uint32_t message = 0;
    std::uintptr_t param = 0;
    std::int64_t values[2] = {0, 0};
    void* payload = nullptr;
    PayloadDisposer dispose = nullptr;
};

// Puts messages into the window's queue, in their order and behind each other;
// callable from any thread. On success the window owns their payloads: the
// handler takes each over, and when the window goes away first, its `dispose`
// frees it. On failure (there is no such window any more) nothing was posted
// and the caller still owns them. A quit message ends the window's modal loop.
// While the window's loop runs and kPostedQueueLimit messages wait, a thread
// other than the window's own waits for room before it posts, so that a window
// that cannot keep up slows its posters down. It waits no longer once the loop
// has taken nothing for a while (a handler may be waiting for that thread).
bool PostMessages(WindowHandle window, std::span<const PostedMessage> messages);
bool PostMessage(WindowHandle window, const PostedMessage& message);
bool PostMessage(WindowHandle window, std::uint32_t message, std::uintptr_t param,
                 void* payload = nullptr, PayloadDisposer dispose = nullptr);

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool Contains(int px, int py) const {
        return px >= x && py >= y && px < x + width && py < y + height;
    }
    bool operator==(const Rect&) const = default;
};

// What a window tells its owner. Everything is called on the thread that runs
// the modal loop.
class WindowEvents {
public:
    // The window needs a new picture: call Window::Present.
    virtual void OnPaint() = 0;
    // A posted message; the handler owns its payload from here on.
    virtual void OnPosted(const PostedMessage& message) = 0;
    // A command: a button's id, kCancelCommand, or the default button's id for Enter.
    virtual void OnCommand(int id) = 0;

protected:
    ~WindowEvents() = default;
};

enum class ControlKind { Text, Button, Progress };

// The native part of a window (X11, or the headless backend for tests).
class NativeWindow;
class MessageQueue;

class Window {
public:
    // A borderless top-level window, not yet shown. Null on failure, with the
    // reason in *error.
    static std::unique_ptr<Window> Create(WindowEvents& events, Rect bounds, std::string* error);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    WindowHandle Handle() const { return handle_; }

    void Show();
    void SetBounds(Rect bounds);
    Rect Bounds() const { return bounds_; }
    // The window's outline: a pixel belongs to the window where inside[y * width + x]
    // is nonzero, for drawing and for the mouse alike. Pixels beyond the mask are outside.
    bool SetShape(const std::vector<std::uint8_t>& inside, int width, int height);
    void SetIcon(const Surface& icon);

    // Asks for a paint; requests are merged, and OnPaint runs once no posted
    // message is waiting, at most some 50 times a second, and at least every
    // few hundredths of a second while messages keep waiting.
    void Invalidate();
    // Puts a picture of the whole client area on the window, then draws every
    // visible text control over it.
    void Present(const Surface& picture);

    // Runs the window's loop until EndModal (also one made before the loop
    // began), a quit message or a failure of the connection. Returns the
    // EndModal result, or -1.
    int RunModal();
    void EndModal(int result);

    // Controls: records of a text, a place and a visibility. Changing a
    // control's text or visibility asks for a paint. Visible text controls
    // draw their text centred in their box; buttons and progress controls are
    // never drawn.
    void AddControl(int id, ControlKind kind, Rect bounds, std::wstring text = {});
    bool HasControl(int id) const;
    void SetControlText(int id, std::wstring_view text);
    std::wstring ControlText(int id) const;
    void ShowControl(int id, bool visible);
    bool IsControlVisible(int id) const;
    void SetControlBounds(int id, Rect bounds);
    Rect ControlBounds(int id) const;
    // Enter gives this button's command.
    void SetDefaultButton(int id) { default_button_ = id; }

    // Progress controls.
    void SetProgressRange(int id, int minimum, int maximum);
    void SetProgressStep(int id, int step);
    void SetProgressPos(int id, int position);
    int ProgressPos(int id) const;

    // Called by the native part.
    void OnNativeExpose() { Invalidate(); }
    void OnNativeCommand(int id);

private:
    struct Control;

    using Clock = std::chrono::steady_clock;

    Window(WindowEvents& events, Rect bounds);
    // One turn of the modal loop: posted messages, native events, then a
    // paint or a wait. False when a quit message came or the connection is lost.
    bool RunOnce();
    // Handles a batch of posted messages; false when a quit message came.
    bool HandlePosted();
    void Deliver(const PostedMessage& message);
    bool PaintIsDue(bool idle, Clock::time_point now);
    void Paint(Clock::time_point now);
    // Waits for events, posts or the next paint; false when the connection is lost.
    bool Sleep(Clock::time_point now);
    Control* Find(int id);
    const Control* Find(int id) const;
    void DrawControls(Surface& picture) const;

    WindowEvents& events_;
    Rect bounds_;
    WindowHandle handle_ = 0;
    std::shared_ptr<MessageQueue> queue_;
    std::unique_ptr<NativeWindow> native_;
    std::vector<Control> controls_;
    int default_button_ = 0;
    bool invalid_ = false;
    Clock::time_point last_paint_;
    Clock::time_point last_posted_;
    // Since when waiting messages hold back a paint that is due.
    std::optional<Clock::time_point> held_since_;
    bool modal_ended_ = false;
    int modal_result_ = -1;
};

}  // namespace platform
