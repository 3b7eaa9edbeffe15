#pragma once
// Helpers for tests of the launcher window on the headless backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <thread>

#include "platform/headless/headless.h"
#include "platform/surface.h"
#include "platform/window.h"
#include "test_support.h"
#include "window/QuorvinDlg.h"

namespace test {

// Runs the window's loop until it has presented a new picture (the paint
// runs once nothing posted is waiting), then ends the loop; returns the picture.
inline platform::Surface NextPicture(CQuorvinDlg& dlg) {
    const int before = platform::headless::CurrentWindow().presents;
    std::thread closer([&] {
        WaitFor([&] { return platform::headless::CurrentWindow().presents > before; });
        platform::PostMessage(dlg.GetSafeHwnd(), platform::kQuitMessage, 0);
    });
    dlg.RunModalLoop();
    closer.join();
    const platform::headless::WindowState state = platform::headless::CurrentWindow();
    EXPECT_GT(state.presents, before) << "the window was not painted";
    return state.picture;
}

// The smallest rectangle holding every pixel in which two pictures of one
// size differ, looking only at rows above `below`; empty when none does.
inline platform::Rect Differences(const platform::Surface& a, const platform::Surface& b,
                                  int below = 1 << 30) {
    int left = a.width, top = a.height, right = -1, bottom = -1;
    for (int y = 0; y < std::min(a.height, below); ++y) {
        for (int x = 0; x < a.width; ++x) {
            if (a.At(x, y) != b.At(x, y)) {
                left = std::min(left, x);
                top = std::min(top, y);
                right = std::max(right, x);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0) {
        return {};
    }
    return {left, top, right - left + 1, bottom - top + 1};
}

}  // namespace test

namespace platform {

inline void PrintTo(const Rect& r, std::ostream* out) {
    *out << r.x << "," << r.y << " " << r.width << "x" << r.height;
}

}  // namespace platform
