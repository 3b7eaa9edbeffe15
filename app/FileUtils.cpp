#include "app/FileUtils.h"

#include "platform/filesystem.h"
#include "platform/module.h"
#include "platform/process.h"

std::wstring GetModuleDirectory() {
    const std::wstring path = platform::ModulePath();
    const auto separator = path.rfind(platform::kPathSeparator);
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
}

std::wstring MakeModulePath(const std::wstring& name) {
    std::wstring path = GetModuleDirectory();
    // A name with a backslash must bring its own leading one: "\data\a" is appended directly, then
    // converted.
    if (name.empty() || name.find(L'\\') == std::wstring::npos) {
        path.push_back(platform::kPathSeparator);
    }
    return path + platform::ToSystemPath(name);
}

bool TryDeleteFile(const std::wstring& path) {
    return platform::DeleteFile(path);
}

bool TryCopyFile(const std::wstring& from, const std::wstring& to) {
    return platform::CopyFileReplacing(from, to);
}

void CreateFolderTree(const std::wstring& path) {
    if (platform::IsDirectory(path)) {
        return;
    }
    const auto separator = path.rfind(platform::kPathSeparator);
    // The topmost part has no parent left to create.
    if (separator != std::wstring::npos && separator > 0) {
        const std::wstring parent = path.substr(0, separator);
        // Recursion stops at the nearest existing ancestor: with only "a" present, "a/b/c" makes
        // "a/b" first.
        if (!platform::IsDirectory(parent)) {
            CreateFolderTree(parent);
        }
    }
    platform::CreateDirectory(path);
}

std::uint32_t FindRunningProcess(const std::wstring& name) {
    std::wstring lowered = name;
    for (wchar_t& c : lowered) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
    for (const platform::ProcessInfo& process : platform::ListProcesses()) {
        // The process path is not lowered: "Game.exe" finds "Game.exe" and "game.exe" but not
        // "GAME.EXE". An empty name matches the first process listed.
        if (process.executable.find(name) != std::wstring::npos ||
            process.executable.find(lowered) != std::wstring::npos) {
            return process.id;
        }
    }
    return 0;
}
