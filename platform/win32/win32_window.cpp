// The launcher's window on Windows: a borderless pop-up whose outline is a
// window region, drawn only by putting the owner's finished picture on it.
#include "platform/win32/win32_window.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "platform/module.h"
#include "platform/native_window.h"
#include "platform/termination.h"
#include "platform/win32/win32_termination.h"

namespace platform {

namespace {

constexpr wchar_t kWindowClass[] = L"QuorvinWindow";
// The program's icon in its resource script.
constexpr int kIconResource = 128;

HINSTANCE ThisModule() {
    return ::GetModuleHandleW(nullptr);
}

// Wakes the loop that waits in MsgWaitForMultipleObjectsEx. The event resets
// itself when the wait takes it, so a wake made while nobody waits is kept
// for the next wait.
class EventWaker final : public Waker {
public:
    EventWaker() : event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

    bool ok() const { return event_ != nullptr; }
    HANDLE event() const { return event_.get(); }
    void Wake() override { ::SetEvent(event_.get()); }

private:
    win32::UniqueHandle event_;
};

struct RegionDeleter {
    void operator()(HRGN region) const { ::DeleteObject(region); }
};
using UniqueRegion = std::unique_ptr<std::remove_pointer_t<HRGN>, RegionDeleter>;

// The region of the pixels inside the mask, made from the runs of each row in
// one call: far quicker than combining a square per pixel, and the same region.
UniqueRegion RegionFromMask(const std::vector<std::uint8_t>& inside, int width, int height) {
    std::vector<RECT> runs;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = inside.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width;) {
            if (row[x] == 0) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < width && row[x] != 0) {
                ++x;
            }
            runs.push_back({start, y, x, y + 1});
        }
    }
    std::vector<std::uint8_t> data(sizeof(RGNDATAHEADER) + runs.size() * sizeof(RECT));
    RGNDATAHEADER header{};
    header.dwSize = sizeof header;
    header.iType = RDH_RECTANGLES;
    header.nCount = static_cast<DWORD>(runs.size());
    header.nRgnSize = static_cast<DWORD>(runs.size() * sizeof(RECT));
    header.rcBound = {0, 0, width, height};
    std::memcpy(data.data(), &header, sizeof header);
    if (!runs.empty()) {
        std::memcpy(data.data() + sizeof header, runs.data(), runs.size() * sizeof(RECT));
    }
    return UniqueRegion(::ExtCreateRegion(nullptr, static_cast<DWORD>(data.size()),
                                          reinterpret_cast<const RGNDATA*>(data.data())));
}

class Win32Window;

// The live windows, for NativeHandle; touched on the windows' thread only.
std::vector<Win32Window*>& LiveWindows() {
    static std::vector<Win32Window*> windows;
    return windows;
}

class Win32Window final : public NativeWindow {
public:
    explicit Win32Window(Window& owner) : owner_(owner), waker_(std::make_shared<EventWaker>()) {}

    ~Win32Window() override {
        auto& live = LiveWindows();
        live.erase(std::remove(live.begin(), live.end(), this), live.end());
        if (window_ != nullptr) {
            // Nothing reaches the owner while the window goes away.
            ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
            ::DestroyWindow(window_);
        }
    }

    bool Create(Rect bounds, std::string* error) {
        if (!waker_->ok()) {
            *error = "win32: cannot create the wake-up event";
            return false;
        }
        if (!RegisterWindowClass()) {
            *error = "win32: cannot register the window class";
            return false;
        }
        const std::wstring title = ApplicationName();
        window_ =
            ::CreateWindowExW(0, kWindowClass, title.c_str(), WS_POPUP, bounds.x, bounds.y,
                              bounds.width, bounds.height, nullptr, nullptr, ThisModule(), this);
        if (window_ == nullptr) {
            *error = "win32: cannot create the window";
            return false;
        }
        LiveWindows().push_back(this);
        return true;
    }

    Window& owner() const { return owner_; }
    HWND hwnd() const { return window_; }

    std::shared_ptr<Waker> GetWaker() override { return waker_; }

    void Show() override {
        ::ShowWindow(window_, SW_SHOW);
        ::SetForegroundWindow(window_);
    }

    void SetBounds(Rect bounds) override {
        ::SetWindowPos(window_, nullptr, bounds.x, bounds.y, bounds.width, bounds.height,
                       SWP_NOZORDER | SWP_NOACTIVATE);
    }

    bool SetShape(const std::vector<std::uint8_t>& inside, int width, int height) override {
        UniqueRegion region = RegionFromMask(inside, width, height);
        if (!region || !::SetWindowRgn(window_, region.get(), TRUE)) {
            return false;
        }
        // The window owns the region from here on.
        region.release();
        return true;
    }

    // The icon comes from the program's resource script, in the sizes the
    // system asks for; the picture is that same icon, read by the portable
    // code for systems without icon resources.
    void SetIcon(const Surface&) override {
        for (const auto& [which, width, height] :
             {std::tuple{ICON_BIG, SM_CXICON, SM_CYICON},
              std::tuple{ICON_SMALL, SM_CXSMICON, SM_CYSMICON}}) {
            const HANDLE icon =
                ::LoadImageW(ThisModule(), MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                             ::GetSystemMetrics(width), ::GetSystemMetrics(height), LR_SHARED);
            if (icon != nullptr) {
                ::SendMessageW(window_, WM_SETICON, which, reinterpret_cast<LPARAM>(icon));
            }
        }
    }

    void Present(const Surface& picture) override {
        picture_ = picture;
        const HDC dc = ::GetDC(window_);
        if (dc != nullptr) {
            Draw(dc);
            ::ReleaseDC(window_, dc);
        }
    }

    bool ProcessEvents(int timeout_ms) override {
        if (timeout_ms != 0) {
            // A request from outside to end the program wakes the loop too.
            const HANDLE events[] = {waker_->event(), TerminationWakeEvent()};
            const DWORD count = events[1] != nullptr ? 2 : 1;
            ::MsgWaitForMultipleObjectsEx(
                count, events, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms),
                QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        }
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                return false;
            }
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        return true;
    }

private:
    static bool RegisterWindowClass() {
        static const bool registered = [] {
            WNDCLASSEXW window_class{};
            window_class.cbSize = sizeof window_class;
            window_class.lpfnWndProc = WindowProc;
            window_class.hInstance = ThisModule();
            window_class.hIcon = ::LoadIconW(ThisModule(), MAKEINTRESOURCEW(kIconResource));
            window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
            // No background brush: the system never erases what was drawn.
            window_class.lpszClassName = kWindowClass;
            return ::RegisterClassExW(&window_class) != 0;
        }();
        return registered;
    }

    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* created = static_cast<Win32Window*>(
                reinterpret_cast<const CREATESTRUCTW*>(lparam)->lpCreateParams);
            created->window_ = hwnd;
            ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
        }
        auto* self = reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self != nullptr && self->Handle(message, wparam)) {
            return 0;
        }
        if (message == WM_ERASEBKGND) {
            return 1;
        }
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }

    // True when the message was handled here.
    bool Handle(UINT message, WPARAM wparam) {
        switch (message) {
            case WM_PAINT: {
                PAINTSTRUCT paint;
                const HDC dc = ::BeginPaint(window_, &paint);
                // The last picture answers at once; before the first one the
                // owner is asked for a picture.
                if (picture_.width > 0) {
                    Draw(dc);
                } else {
                    owner_.OnNativeExpose();
                }
                ::EndPaint(window_, &paint);
                return true;
            }
            case WM_KEYDOWN:
                if (wparam == VK_ESCAPE) {
                    owner_.OnNativeCommand(kCancelCommand);
                    return true;
                }
                if (wparam == VK_RETURN) {
                    owner_.OnNativeCommand(0);
                    return true;
                }
                return false;
            case WM_CLOSE:
                // Alt+F4 and the taskbar's close end up here.
                owner_.OnNativeCommand(kCancelCommand);
                return true;
            case WM_ENDSESSION:
                // The session ends: a request from outside to end the program.
                if (wparam) {
                    RequestTermination();
                }
                return true;
            default:
                return false;
        }
    }

    void Draw(HDC dc) const {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = picture_.width;
        info.bmiHeader.biHeight = -picture_.height;  // rows top to bottom
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        // 0xAARRGGBB in memory is blue, green, red, alpha: the DIB's own order.
        ::SetDIBitsToDevice(
            dc, 0, 0, static_cast<DWORD>(picture_.width), static_cast<DWORD>(picture_.height), 0, 0,
            0, static_cast<UINT>(picture_.height), picture_.pixels.data(), &info, DIB_RGB_COLORS);
    }

    Window& owner_;
    std::shared_ptr<EventWaker> waker_;
    HWND window_ = nullptr;
    Surface picture_;
};

}  // namespace

std::unique_ptr<NativeWindow> CreateNativeWindow(Window& owner, Rect bounds, std::string* error) {
    auto window = std::make_unique<Win32Window>(owner);
    if (!window->Create(bounds, error)) {
        return nullptr;
    }
    return window;
}

namespace win32 {

HWND NativeHandle(WindowHandle window) {
    for (const Win32Window* live : LiveWindows()) {
        if (live->owner().Handle() == window) {
            return live->hwnd();
        }
    }
    return nullptr;
}

}  // namespace win32

}  // namespace platform
