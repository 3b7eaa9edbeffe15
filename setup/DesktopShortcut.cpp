#include "setup/DesktopShortcut.h"

#include "base/FileUtils.h"
#include "platform/encoding.h"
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
    // The player's way to a full check of the game's files.
    platform::WriteShortcut(path, target, workingFolder,
                            {{L"Repair", platform::Widen(kRepairArgument)}});
    return true;
}
