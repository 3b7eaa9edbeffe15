#pragma once
// What the headless backend records, for tests to inspect. The backend keeps
// the state of the most recently created window.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/surface.h"
#include "platform/window.h"

namespace platform::headless {

struct WindowState {
    bool exists = false;
    bool shown = false;
    Rect bounds;
    Surface picture;  // the last picture presented
    int presents = 0;
    std::vector<std::uint8_t> shape;  // empty: the whole rectangle
    int shape_width = 0;
    int shape_height = 0;
};

WindowState CurrentWindow();

// Texts of the message boxes shown since the last call.
std::vector<std::wstring> TakeMessageBoxTexts();

}  // namespace platform::headless
