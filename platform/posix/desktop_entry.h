#pragma once
// The text of a freedesktop desktop entry.
#include <string>

namespace platform {

// An application entry named "PellixTarnwick" that starts `target`, with no
// arguments, in `working_folder`. UTF-8.
std::string DesktopEntryText(const std::wstring& target, const std::wstring& working_folder);

}  // namespace platform
