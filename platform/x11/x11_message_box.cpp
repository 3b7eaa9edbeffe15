/*
 * Shows a text in a window of its own with one OK button and blocks the caller until the user
 * dismisses it. The constructor lays out and draws everything once into a picture in memory, then
 * creates and maps the window. Run alternates between handling waiting events and sleeping on the
 * connection until a handler sets done_. The connection is shared, so events of other windows are
 * still routed to them meanwhile.
 */
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/encoding.h"
#include "platform/font.h"
#include "platform/message_box.h"
#include "platform/x11/x11_connection.h"

namespace platform {

namespace {

constexpr int kMargin = 20;
constexpr int kMinWidth = 320;
constexpr int kMaxTextWidth = 560;
constexpr int kButtonWidth = 88;
constexpr int kButtonHeight = 28;
constexpr Pixel kBackground = MakePixel(240, 240, 240);
constexpr Pixel kText = MakePixel(20, 20, 20);
constexpr Pixel kButtonFace = MakePixel(225, 225, 225);
constexpr Pixel kButtonEdge = MakePixel(120, 120, 120);

// Breaks text into lines that fit `width`: at line breaks, and anywhere else
// once a line is full (paths and Chinese text have no spaces to break at).
std::vector<std::wstring> WrapText(const Font& font, std::wstring_view text, int width) {
    // Starting with one empty line keeps back() valid and gives an empty text the height of one
    // line.
    std::vector<std::wstring> lines(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        // Dropped so that "\r\n" counts as a single break.
        if (c == L'\r') {
            continue;
        }
        if (c == L'\n') {
            lines.emplace_back();
            continue;
        }
        // The emptiness test lets a character wider than the whole width stand alone; without it
        // an empty line would come before it.
        if (!lines.back().empty() && font.TextWidth(lines.back() + c) > width) {
            lines.emplace_back();
        }
        lines.back().push_back(c);
    }
    return lines;
}

void FillRect(Surface& s, int x0, int y0, int w, int h, Pixel colour) {
    for (int y = std::max(0, y0); y < std::min(s.height, y0 + h); ++y) {
        for (int x = std::max(0, x0); x < std::min(s.width, x0 + w); ++x) {
            s.At(x, y) = colour;
        }
    }
}

class MessageBoxWindow final : private x11::EventTarget {
public:
    MessageBoxWindow(Display* display, const Font& font, std::wstring_view text)
        : display_(display) {
        const std::vector<std::wstring> lines = WrapText(font, text, kMaxTextWidth);
        int text_width = 0;
        for (const auto& line : lines) {
            text_width = std::max(text_width, font.TextWidth(line));
        }
        // A 100 pixel text needs 140 and is widened to 320; a full line of 560 gives 600.
        const int width = std::max(kMinWidth, text_width + 2 * kMargin);
        const int text_height = static_cast<int>(lines.size()) * font.LineHeight();
        const int height = kMargin + text_height + kMargin + kButtonHeight + kMargin;
        // Centred, one margin above the bottom edge: with one text line of height 20 the box is
        // 108 high and the button's top is at 60.
        button_ = Rect{(width - kButtonWidth) / 2, height - kMargin - kButtonHeight, kButtonWidth,
                       kButtonHeight};

        picture_ = Surface(width, height, kBackground);
        int y = kMargin;
        for (const auto& line : lines) {
            font.DrawText(picture_, kMargin, y, line, kText);
            y += font.LineHeight();
        }
        FillRect(picture_, button_.x, button_.y, button_.width, button_.height, kButtonEdge);
        // Inset by one pixel on every side, which leaves the edge colour as a thin frame.
        FillRect(picture_, button_.x + 1, button_.y + 1, button_.width - 2, button_.height - 2,
                 kButtonFace);
        const std::wstring ok = L"OK";
        font.DrawText(picture_, button_.x + (button_.width - font.TextWidth(ok)) / 2,
                      button_.y + (button_.height - font.LineHeight()) / 2, ok, kText);

        const Screen* screen = DefaultScreenOfDisplay(display_);
        window_ = x11::CreateTopLevel(*this, (WidthOfScreen(screen) - width) / 2,
                                      (HeightOfScreen(screen) - height) / 3, width, height, true);
        XMapRaised(display_, window_);
        XFlush(display_);
    }

    ~MessageBoxWindow() { x11::DestroyTopLevel(window_); }

    void Run() {
        while (!done_) {
            x11::DispatchPending();
            // The poll below has no timeout, so a box that a handler has just finished must leave
            // before reaching it.
            if (done_) {
                break;
            }
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&fd, 1, -1);
        }
    }

private:
    void HandleEvent(const XEvent& event) override {
        switch (event.type) {
            case Expose:
                if (event.xexpose.count == 0) {
                    x11::PutPicture(window_, picture_);
                }
                break;
            case MapNotify:
                // Done on MapNotify because X refuses the focus to a window that is not viewable
                // yet.
                XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
                break;
            case KeyPress: {
                XKeyEvent key = event.xkey;
                const KeySym symbol = XLookupKeysym(&key, 0);
                if (symbol == XK_Escape || symbol == XK_Return || symbol == XK_KP_Enter ||
                    symbol == XK_space) {
                    done_ = true;
                }
                break;
            }
            case ButtonPress:
                pressed_ = button_.Contains(event.xbutton.x, event.xbutton.y);
                break;
            case ButtonRelease:
                // A click counts only when press and release both fall on the button, so dragging
                // off it cancels.
                if (pressed_ && button_.Contains(event.xbutton.x, event.xbutton.y)) {
                    done_ = true;
                }
                pressed_ = false;
                break;
            case ClientMessage:
                // The message type needs no check for the close button: WM_DELETE_WINDOW is the
                // one protocol CreateTopLevel registers.
                done_ = true;
                break;
            default:
                break;
        }
    }

    Display* display_;
    ::Window window_ = 0;
    Surface picture_;
    Rect button_;
    bool pressed_ = false;
    bool done_ = false;
};

}  // namespace

void ShowMessageBox(std::wstring_view text, WindowHandle) {
    // Written first, so the text still reaches stderr when there is no display or font and no box
    // can appear.
    std::fprintf(stderr, "%s\n", Narrow(text).c_str());
    Display* display = x11::Connection(nullptr);
    const std::unique_ptr<Font> font = Font::CreateDefault(16);
    if (display == nullptr || !font) {
        return;
    }
    MessageBoxWindow box(display, *font, text);
    box.Run();
}

}  // namespace platform
