#include "app/DesktopShortcut.h"

#include "app/FileUtils.h"
#include "platform/filesystem.h"
#include "platform/shortcut.h"

bool CreateDesktopShortcut(const std::wstring& programName) {
    const std::wstring workingFolder = GetModuleDirectory();
    const std::wstring target = MakeModulePath(programName);
    const std::wstring desktop = platform::DesktopFolder();
    if (desktop.empty()) {
        return true;
    }
    const std::wstring path =
        desktop + platform::kPathSeparator + L"PellixTarnwick" + platform::kShortcutExtension;
    SweepStaleTemporaryFiles(desktop);
    // An older entry goes first, whoever wrote it.
    TryDeleteFile(path);
    platform::WriteShortcut(path, target, workingFolder);
    return true;
}
