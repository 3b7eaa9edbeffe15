/*
 * Puts a warning in front of the user in a modal box titled with the program's name, after writing
 * it to stderr, since the box blocks until dismissed.
 */
#include "platform/win32/win32.h"

#include <cstdio>

#include "platform/encoding.h"
#include "platform/message_box.h"
#include "platform/module.h"
#include "platform/win32/win32_window.h"

namespace platform {

void ShowMessageBox(std::wstring_view text, WindowHandle owner) {
    const std::wstring copy(text);
    std::fprintf(stderr, "%s\n", Narrow(copy).c_str());
    const std::wstring title = ApplicationName();
    ::MessageBoxW(win32::NativeHandle(owner), copy.c_str(), title.c_str(), MB_OK | MB_ICONWARNING);
}

}  // namespace platform
