#pragma once
// What the Win32 window backend tells the other Win32 backends.
#include "platform/win32/win32.h"
#include "platform/window.h"

namespace platform::win32 {

// The system's window behind a window handle; null when there is none.
HWND NativeHandle(WindowHandle window);

}  // namespace platform::win32
