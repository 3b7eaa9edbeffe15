// Shell links (".lnk") through the shell's link object.
#include "platform/win32/win32.h"

#include <shlobj.h>
#include <shobjidl.h>

#include "platform/filesystem.h"
#include "platform/shortcut.h"

namespace platform {

const wchar_t kShortcutExtension[] = L".lnk";

std::wstring DesktopFolder() {
    wchar_t path[MAX_PATH] = {};
    // Not created when missing.
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT,
                                  path))) {
        return {};
    }
    return path;
}

namespace {

// One shell link at `path` that starts `target` with `arguments`.
bool SaveLink(const std::wstring& path, const std::wstring& target,
              const std::wstring& working_folder, const std::wstring& arguments) {
    // Needs COM initialised on this thread; WriteShortcut's ComScope sees to that for every link.
    IShellLinkW* raw_link = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&raw_link)))) {
        return false;
    }
    const win32::ComPtr<IShellLinkW> link(raw_link);
    if (FAILED(link->SetPath(target.c_str())) ||
        FAILED(link->SetWorkingDirectory(working_folder.c_str())) ||
        FAILED(link->SetArguments(arguments.c_str()))) {
        return false;
    }
    // The link object is saved through its second interface, which writes the properties set
    // above.
    IPersistFile* raw_file = nullptr;
    if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&raw_file)))) {
        return false;
    }
    const win32::ComPtr<IPersistFile> file(raw_file);
    // Saved under a name of its own first, so that the shortcut is replaced in
    // one step.
    std::wstring temporary;
    // The temporary file lies in the shortcut's own folder, so the rename need not move data to
    // another volume.
    if (!CreateTemporaryFileBeside(path, &temporary)) {
        return false;
    }
    // FALSE tells the link object not to adopt the temporary name as its current file.
    if (SUCCEEDED(file->Save(temporary.c_str(), FALSE)) && RenameReplacing(temporary, path)) {
        return true;
    }
    // Reached when saving or renaming failed: the temporary file must not stay beside the
    // shortcut.
    DeleteFile(temporary);
    return false;
}

}  // namespace

// Writes the main shortcut and then one more for each action, beside it. If the main one fails, no
// action is tried; if an action fails, the others are still written and the result is false.
bool WriteShortcut(const std::wstring& path, const std::wstring& target,
                   const std::wstring& working_folder, const std::vector<ShortcutAction>& actions) {
    const win32::ComScope com;
    if (!com.ok() || !SaveLink(path, target, working_folder, L"")) {
        return false;
    }
    // `path` must end in the extension, as its last four characters are cut unchecked. "Game.lnk"
    // with an action named "Setup" gives "Game Setup.lnk".
    const std::wstring stem = path.substr(0, path.size() - std::wstring(kShortcutExtension).size());
    bool saved = true;
    for (const ShortcutAction& action : actions) {
        // SaveLink stands left of the &&, so it runs even when an earlier action has failed.
        saved = SaveLink(stem + L" " + action.name + kShortcutExtension, target, working_folder,
                         action.argument) &&
                saved;
    }
    return saved;
}

}  // namespace platform
