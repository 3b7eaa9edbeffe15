// The controls a window emulates: records of a text, a place and a
// visibility, of which only the text controls are drawn, over the picture
// that the owner presents.
#include "platform/window_controls.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/font.h"
#include "platform/native_window.h"

namespace platform {

namespace {

// Control texts use the dialog template's font: 9 points at 96 dots per inch.
// The system's black text would vanish on the launcher's dark skin.
constexpr int kControlFontPixels = 12;
constexpr Pixel kControlTextColour = MakePixel(236, 228, 212);

// The part of `picture` under `bounds`; what lies beyond the picture stays 0.
Surface CutOut(const Surface& picture, Rect bounds) {
    Surface box(bounds.width, bounds.height, 0);
    for (int y = 0; y < box.height; ++y) {
        for (int x = 0; x < box.width; ++x) {
            if (picture.Contains(bounds.x + x, bounds.y + y)) {
                box.At(x, y) = picture.At(bounds.x + x, bounds.y + y);
            }
        }
    }
    return box;
}

// Puts `box` back where CutOut took it from, but for what lies beyond the picture.
void PasteBack(Surface& picture, Rect bounds, const Surface& box) {
    for (int y = 0; y < box.height; ++y) {
        for (int x = 0; x < box.width; ++x) {
            if (picture.Contains(bounds.x + x, bounds.y + y)) {
                picture.At(bounds.x + x, bounds.y + y) = box.At(x, y);
            }
        }
    }
}

}  // namespace

void Window::Present(const Surface& picture) {
    const bool has_visible_text = std::any_of(controls_.begin(), controls_.end(),
                                              [](const Control& c) { return c.DrawsText(); });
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
        if (!c.DrawsText()) {
            continue;
        }
        // Centred in the box, cut at its edges.
        Surface box = CutOut(picture, c.bounds);
        const int tx = (box.width - font->TextWidth(c.text)) / 2;
        const int ty = (box.height - font->LineHeight()) / 2;
        font->DrawText(box, tx, ty, c.text, kControlTextColour);
        PasteBack(picture, c.bounds, box);
    }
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
