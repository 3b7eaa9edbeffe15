// A window's making and ending, and what it passes on to its native part.
#include "platform/window.h"

#include "platform/native_window.h"
#include "platform/window_controls.h"
#include "platform/window_queue.h"

namespace platform {

std::unique_ptr<Window> Window::Create(WindowEvents& events, Rect bounds, std::string* error) {
    std::unique_ptr<Window> window(new Window(events, bounds));
    window->native_ = CreateNativeWindow(*window, bounds, error);
    if (!window->native_) {
        return nullptr;
    }
    window->queue_ = std::make_shared<MessageQueue>(window->native_->GetWaker());
    window->handle_ = MessageQueue::Register(window->queue_);
    return window;
}

Window::Window(WindowEvents& events, Rect bounds) : events_(events), bounds_(bounds) {}

Window::~Window() {
    if (handle_ != 0) {
        queue_->Unregister(handle_);
    }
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

}  // namespace platform
