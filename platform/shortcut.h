#pragma once
// Shortcuts on the user's desktop.
#include <string>
#include <vector>

namespace platform {

// The extension of a shortcut file's name.
extern const wchar_t kShortcutExtension[];

// The current user's desktop folder, whether it exists or not; empty when it
// cannot be told. It is never created.
std::wstring DesktopFolder();

// A further way that a shortcut offers to start its target, with one
// argument: on Linux an action of the desktop entry; on Windows, whose
// shortcuts have none, a shortcut of its own beside the first, named as the
// first with a space and the action's name before the extension.
struct ShortcutAction {
    std::wstring name;  // ASCII letters and digits
    std::wstring argument;
};

// Writes a shortcut file at `path` that starts `target` in `working_folder`,
// with `actions`, replacing any file there in one step.
bool WriteShortcut(const std::wstring& path, const std::wstring& target,
                   const std::wstring& working_folder,
                   const std::vector<ShortcutAction>& actions = {});

}  // namespace platform
