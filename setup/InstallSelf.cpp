#include "setup/InstallSelf.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/DriveRoom.h"
#include "base/FileUtils.h"
#include "base/TextFormat.h"
#include "platform/filesystem.h"
#include "platform/message_box.h"
#include "platform/module.h"
#include "platform/process.h"

namespace {

// The environment variable by which an installation marks the copy it starts.
constexpr wchar_t kInstallationMark[] = L"QUORVIN_INSTALLED_AS";

// The same program file, under these names or others (a link on the way).
bool IsSameProgram(const std::wstring& a, const std::wstring& b) {
    return a == b || platform::IsSameFile(a, b);
}

// The root cut before its first backslash (C:\ becomes C:). A root that still
// ends in a separator ("/") loses it, so that none is doubled.
std::wstring DrivePrefix(const std::wstring& root) {
    std::wstring prefix = root.substr(0, root.find(L'\\'));
    if (!prefix.empty() && prefix.back() == platform::kPathSeparator) {
        prefix.pop_back();
    }
    return prefix;
}

}  // namespace

std::wstring TakeInstallationMark() {
    return platform::TakeEnvironmentValue(kInstallationMark).value_or(std::wstring());
}

bool InstallSelf(const platform::DriveInfo& drives, const std::wstring& installed_as) {
    const std::wstring module = platform::ModulePath();
    if (!installed_as.empty() && IsSameProgram(installed_as, module)) {
        return true;
    }

    const std::vector<std::wstring> roots = drives.Roots();
    const std::wstring* chosen = nullptr;
    for (const std::wstring& root : roots) {
        const auto free = drives.FreeBytes(root);
        if (free && (*free >> 20) > kRequiredFreeMiB) {
            chosen = &root;
            break;
        }
    }
    if (chosen == nullptr) {
        platform::ShowMessageBox(roots.empty()
                                     ? std::wstring(L"磁盘信息获取错误!!!")
                                     : FormatText(L"磁盘大小不足%dM", {kRequiredFreeMiB}));
        return false;
    }

    // A folder that could not be made shows up as a failed copy.
    std::wstring folder = FormatText(platform::ToSystemPath(L"%s\\Program Files\\PellixTarnwick"),
                                     {DrivePrefix(*chosen)});
    CreateFolderTree(folder);
    // A standard user may not write there on Windows, and a program that asks
    // for no elevation gets no stand-in folder either: it installs for this
    // user alone, as per-user installers do, rather than failing.
    const std::wstring perUser = drives.PerUserProgramsFolder();
    if (!perUser.empty() && drives.RefusesWriting(folder)) {
        folder = perUser + platform::kPathSeparator + L"PellixTarnwick";
        CreateFolderTree(folder);
    }
    const std::wstring target =
        FormatText(platform::ToSystemPath(L"%s\\%s"), {folder, L"Quorvin.exe"});

    if (IsSameProgram(target, module)) {
        return true;
    }
    if (!TryCopyFile(module, target)) {
        platform::ShowMessageBox(FormatText(L"安装失败,源路径%s,目标路径%s", {module, target}));
        return false;
    }
    platform::SetEnvironmentValue(kInstallationMark, target);
    platform::StartProgram(target);
    return false;
}
