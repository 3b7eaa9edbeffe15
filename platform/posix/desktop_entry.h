#pragma once
// The text of a freedesktop desktop entry.
#include <string>
#include <vector>

#include "platform/shortcut.h"

namespace platform {

// An application entry named "PellixTarnwick" that starts `target`, with no
// arguments, in `working_folder`, and with its argument for each of
// `actions`. UTF-8.
std::string DesktopEntryText(const std::wstring& target, const std::wstring& working_folder,
                             const std::vector<ShortcutAction>& actions = {});

}  // namespace platform
