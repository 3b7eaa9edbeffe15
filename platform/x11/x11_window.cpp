/*
 * Implements the shared X connection and the native part of a Window on top of it. Connection
 * opens the display once; the other x11 functions use that display without checking it, so a
 * successful Connection call must come first. CreateTopLevel records which target each window
 * belongs to, and DispatchPending uses that record to route events. X11Window turns those events
 * into calls on its owner, while ProcessEvents does the waiting, on the connection, the window's
 * waker and termination requests together.
 */
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "platform/encoding.h"
#include "platform/module.h"
#include "platform/native_window.h"
#include "platform/posix/posix_termination.h"
#include "platform/posix/posix_waker.h"
#include "platform/x11/x11_connection.h"

namespace platform {

namespace x11 {

namespace {

struct ConnectionState {
    Display* display = nullptr;
    std::string error;
    // Set at the first attempt, successful or not: a failed open is not repeated, and later
    // callers get the stored error.
    bool tried = false;
    // Does not own the targets; each entry must be erased before its target dies, which
    // DestroyTopLevel does.
    std::map<::Window, EventTarget*> targets;

    ~ConnectionState() {
        if (display != nullptr) {
            XCloseDisplay(display);
        }
    }
};

// Used from the UI thread only.
ConnectionState& State() {
    static ConnectionState state;
    return state;
}

// Motif window-manager hints: the one portable way to ask for no frame.
struct MotifHints {
    // The fields are longs because Xlib takes format 32 property data as an array of longs, even
    // where a long has 64 bits.
    unsigned long flags;
    unsigned long functions;
    unsigned long decorations;
    long input_mode;
    unsigned long status;
};
constexpr unsigned long kMotifHintsDecorations = 1UL << 1;

}  // namespace

Display* Connection(std::string* error) {
    ConnectionState& state = State();
    if (!state.tried) {
        state.tried = true;
        state.display = XOpenDisplay(nullptr);
        if (state.display == nullptr) {
            state.error = "x11: cannot open display";
        }
    }
    if (state.display == nullptr && error != nullptr) {
        *error = state.error;
    }
    return state.display;
}

::Window CreateTopLevel(EventTarget& target, int x, int y, int width, int height, bool fixed_size) {
    Display* display = State().display;
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    // No background: the server never clears the window, and every exposure
    // is answered with a whole picture, so nothing flashes in between.
    attributes.background_pixmap = None;
    // StructureNotifyMask brings the MapNotify on which the message box takes the focus.
    attributes.event_mask = ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask |
                            StructureNotifyMask | PointerMotionMask;
    const ::Window window =
        XCreateWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(width),
                      static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWBackPixmap | CWEventMask, &attributes);

    const std::string title = ToUtf8(ApplicationName());
    XStoreName(display, window, title.c_str());
    // XStoreName sets the older title property, whose encoding is not UTF-8 by definition;
    // _NET_WM_NAME carries the same title marked as UTF-8 for window managers that read it.
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XClassHint class_hint{};
    // XClassHint wants non-const pointers, hence a writable copy. It must live until XSetClassHint
    // returns.
    std::string class_name = title;
    class_hint.res_name = class_name.data();
    class_hint.res_class = class_name.data();
    XSetClassHint(display, window, &class_hint);

    // A long and not a pid_t, because format 32 data is read in units of long.
    const long pid = ::getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);

    // Only the decorations field is flagged as valid, and its value 0 asks for no frame; the other
    // fields are ignored.
    MotifHints hints{kMotifHintsDecorations, 0, 0, 0, 0};
    const Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    XChangeProperty(display, window, motif, motif, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&hints), 5);

    XSizeHints size{};
    size.flags = USPosition | PPosition | USSize | PSize;
    size.x = x;
    size.y = y;
    size.width = width;
    size.height = height;
    // Equal minimum and maximum sizes tell the window manager that the user may not resize the
    // window.
    if (fixed_size) {
        size.flags |= PMinSize | PMaxSize;
        size.min_width = size.max_width = width;
        size.min_height = size.max_height = height;
    }
    XSetWMNormalHints(display, window, &size);

    // With this protocol the close button sends a ClientMessage; without it the window manager may
    // simply cut the whole connection.
    Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &delete_window, 1);

    State().targets[window] = &target;
    return window;
}

void DestroyTopLevel(::Window window) {
    ConnectionState& state = State();
    // Events for this window that are still queued find no target from here on, and
    // DispatchPending drops them.
    state.targets.erase(window);
    XDestroyWindow(state.display, window);
    XFlush(state.display);
}

void DispatchPending() {
    ConnectionState& state = State();
    while (XPending(state.display) > 0) {
        XEvent event;
        XNextEvent(state.display, &event);
        // Looked up afresh for each event, since a handler may create or destroy windows; the
        // iterator is not used after HandleEvent.
        auto it = state.targets.find(event.xany.window);
        if (it != state.targets.end()) {
            it->second->HandleEvent(event);
        }
    }
}

void PutPicture(::Window window, const Surface& picture) {
    if (picture.width <= 0 || picture.height <= 0) {
        return;
    }
    Display* display = State().display;
    const int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    // Our pixels are 0xAARRGGBB, the layout of the usual 24-bit true-colour
    // visual; anything else is converted pixel by pixel.
    const bool native_layout = depth >= 24 && visual->red_mask == 0xff0000 &&
                               visual->green_mask == 0x00ff00 && visual->blue_mask == 0x0000ff;
    std::vector<Pixel> converted;
    const Pixel* data = picture.pixels.data();
    if (!native_layout) {
        converted.resize(picture.pixels.size());
        const auto scale = [](std::uint8_t value, unsigned long mask) {
            // A zero mask has no lowest set bit, so the search below would never end.
            if (mask == 0) {
                return 0UL;
            }
            int shift = 0;
            while (((mask >> shift) & 1) == 0) {
                ++shift;
            }
            const unsigned long max = mask >> shift;
            // Scales 0..255 to 0..max, and the 127 rounds to the nearest step. With mask
            // 0x3ff00000, shift is 20 and max is 1023, so 128 becomes 131071 / 255 = 514, where
            // plain division would give 513.
            return ((value * max + 127) / 255) << shift;
        };
        for (std::size_t i = 0; i < converted.size(); ++i) {
            const Pixel p = picture.pixels[i];
            converted[i] = static_cast<Pixel>(scale(PixelRed(p), visual->red_mask) |
                                              scale(PixelGreen(p), visual->green_mask) |
                                              scale(PixelBlue(p), visual->blue_mask));
        }
        data = converted.data();
    }
    // The last 0 lets Xlib work out the row length from the width, so the picture's rows must
    // follow each other without gaps.
    XImage* image = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                                 const_cast<char*>(reinterpret_cast<const char*>(data)),
                                 static_cast<unsigned>(picture.width),
                                 static_cast<unsigned>(picture.height), 32, 0);
    if (image == nullptr) {
        return;
    }
    image->byte_order = LSBFirst;
    XPutImage(display, window, DefaultGC(display, screen), image, 0, 0, 0, 0,
              static_cast<unsigned>(picture.width), static_cast<unsigned>(picture.height));
    image->data = nullptr;  // the pixels are not Xlib's to free
    XDestroyImage(image);
    XFlush(display);
}

}  // namespace x11

namespace {

class X11Window final : public NativeWindow, private x11::EventTarget {
public:
    X11Window(Window& owner, Display* display, Rect bounds)
        : owner_(owner), display_(display), waker_(std::make_shared<PipeWaker>()) {
        // Created at a fixed size; SetBounds has to move those size limits along with the window.
        window_ = x11::CreateTopLevel(*this, bounds.x, bounds.y, bounds.width, bounds.height, true);
    }

    ~X11Window() override { x11::DestroyTopLevel(window_); }

    bool ok() const { return waker_->ok(); }

    std::shared_ptr<Waker> GetWaker() override { return waker_; }

    void Show() override {
        XMapRaised(display_, window_);
        XFlush(display_);
    }

    void SetBounds(Rect bounds) override {
        // The limits go out before the resize: a window manager that still saw the old equal
        // minimum and maximum could hold the window at its former size.
        XSizeHints size{};
        size.flags = USPosition | PPosition | USSize | PSize | PMinSize | PMaxSize;
        size.x = bounds.x;
        size.y = bounds.y;
        size.width = size.min_width = size.max_width = bounds.width;
        size.height = size.min_height = size.max_height = bounds.height;
        XSetWMNormalHints(display_, window_, &size);
        XMoveResizeWindow(display_, window_, bounds.x, bounds.y,
                          static_cast<unsigned>(bounds.width),
                          static_cast<unsigned>(bounds.height));
        XFlush(display_);
    }

    bool SetShape(const std::vector<std::uint8_t>& inside, int width, int height) override {
        int event_base = 0;
        int error_base = 0;
        if (!XShapeQueryExtension(display_, &event_base, &error_base)) {
            return false;
        }
        // A 1-bit mask, least significant bit first, rows padded to bytes.
        const int stride = (width + 7) / 8;
        // With a width of 10 the stride is 2 bytes, and the pixel at x = 9 is bit 1 of its row's
        // second byte. `inside` must hold at least width * height entries.
        std::vector<char> bits(static_cast<std::size_t>(stride) * height, 0);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                if (inside[static_cast<std::size_t>(y) * width + x] != 0) {
                    bits[static_cast<std::size_t>(y) * stride + x / 8] |=
                        static_cast<char>(1 << (x % 8));
                }
            }
        }
        const Pixmap mask =
            XCreateBitmapFromData(display_, window_, bits.data(), static_cast<unsigned>(width),
                                  static_cast<unsigned>(height));
        if (mask == None) {
            return false;
        }
        // The bounding shape limits what is drawn and the input shape where the mouse hits, so
        // both get the same mask. The server keeps its own region, and the pixmap can be freed
        // right after.
        XShapeCombineMask(display_, window_, ShapeBounding, 0, 0, mask, ShapeSet);
        XShapeCombineMask(display_, window_, ShapeInput, 0, 0, mask, ShapeSet);
        XFreePixmap(display_, mask);
        XFlush(display_);
        return true;
    }

    void SetIcon(const Surface& icon) override {
        // Width, height, then the pixels in rows, each widened to an unsigned long because format
        // 32 data is passed as longs.
        std::vector<unsigned long> data;
        data.reserve(2 + icon.pixels.size());
        data.push_back(static_cast<unsigned long>(icon.width));
        data.push_back(static_cast<unsigned long>(icon.height));
        for (const Pixel p : icon.pixels) {
            data.push_back(p);
        }
        XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_ICON", False),
                        XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size()));
    }

    void Present(const Surface& picture) override { x11::PutPicture(window_, picture); }

    bool ProcessEvents(int timeout_ms) override {
        // XPending comes first because events may already sit in Xlib's own queue, where poll on
        // the socket cannot see them; it also flushes pending requests. A timeout of 0 skips the
        // wait and only handles what is there.
        if (timeout_ms != 0 && XPending(display_) == 0) {
            // A termination request wakes the loop too, which then takes it
            // (poll passes over the -1 of a program that catches none).
            pollfd fds[3] = {{ConnectionNumber(display_), POLLIN, 0},
                             {waker_->read_fd(), POLLIN, 0},
                             {TerminationWakeFd(), POLLIN, 0}};
            if (::poll(fds, 3, timeout_ms) > 0 && (fds[2].revents & POLLIN) != 0) {
                DrainTerminationWake();
            }
        }
        // Runs after every wait, whatever ended it, so that an old wake-up does not cut the next
        // wait short.
        waker_->Drain();
        x11::DispatchPending();
        return true;
    }

private:
    void HandleEvent(const XEvent& event) override {
        switch (event.type) {
            case Expose:
                // Invalidate merges requests anyway, but waiting for the last exposure of a series
                // avoids needless calls.
                if (event.xexpose.count == 0) {
                    owner_.OnNativeExpose();
                }
                break;
            case KeyPress: {
                // XLookupKeysym takes a non-const event, hence the copy. Index 0 is the key's
                // unshifted symbol, so holding Shift makes no difference.
                XKeyEvent key = event.xkey;
                const KeySym symbol = XLookupKeysym(&key, 0);
                if (symbol == XK_Escape) {
                    owner_.OnNativeCommand(kCancelCommand);
                } else if (symbol == XK_Return || symbol == XK_KP_Enter) {
                    // 0 names no button here; Enter is to give the default button's command, which
                    // the owner knows and this class does not.
                    owner_.OnNativeCommand(0);
                }
                break;
            }
            case ClientMessage:
                if (static_cast<Atom>(event.xclient.data.l[0]) ==
                    XInternAtom(display_, "WM_DELETE_WINDOW", False)) {
                    owner_.OnNativeCommand(kCancelCommand);
                }
                break;
            default:
                break;
        }
    }

    Window& owner_;
    Display* display_;
    ::Window window_ = 0;
    // Shared, so that whoever got it from GetWaker can still hold it after this window is gone.
    std::shared_ptr<PipeWaker> waker_;
};

}  // namespace

std::unique_ptr<NativeWindow> CreateNativeWindow(Window& owner, Rect bounds, std::string* error) {
    Display* display = x11::Connection(error);
    if (display == nullptr) {
        return nullptr;
    }
    auto window = std::make_unique<X11Window>(owner, display, bounds);
    // The X window already exists at this point; returning destroys the object, whose destructor
    // removes the window and its routing entry.
    if (!window->ok()) {
        *error = "x11: cannot create the wake-up pipe";
        return nullptr;
    }
    return window;
}

}  // namespace platform
