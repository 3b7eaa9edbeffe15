#pragma once
// The record a window keeps of each of its controls. Internal to platform/.
#include <string>

#include "platform/window.h"

namespace platform {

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

    // Whether Present draws this control's text over the picture.
    bool DrawsText() const { return kind == ControlKind::Text && visible && !text.empty(); }
};

}  // namespace platform
