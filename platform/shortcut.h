#pragma once
// Shortcuts on the user's desktop.
#include <string>

namespace platform {

// The extension of a shortcut file's name.
extern const wchar_t kShortcutExtension[];

// The current user's desktop folder, whether it exists or not; empty when it
// cannot be told. It is never created.
std::wstring DesktopFolder();

// Writes a shortcut file at `path` that starts `target` in `working_folder`,
// replacing any file there in one step.
bool WriteShortcut(const std::wstring& path, const std::wstring& target,
                   const std::wstring& working_folder);

}  // namespace platform
