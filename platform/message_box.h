#pragma once
#include <string_view>

#include "platform/window.h"

namespace platform {

// Shows text in a modal box with an OK button, titled with the application
// name, and writes it to standard error. Returns when the user dismissed it.
// `owner` may be 0.
void ShowMessageBox(std::wstring_view text, WindowHandle owner = 0);

}  // namespace platform
