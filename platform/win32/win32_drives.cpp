/*
 * Answers questions about the machine's drives and folders by asking Windows anew on each call;
 * the one shared object holds no state. A question that the system cannot answer gives an empty
 * list, text or optional. Whether a folder refuses writing is found by trying: a probe file in a
 * folder that exists, or the creation of the first missing level of one that does not.
 */
#include "platform/win32/win32.h"

#include <shlobj.h>

#include "platform/drives.h"
#include "platform/filesystem.h"

namespace platform {

namespace {

class SystemDriveInfo final : public DriveInfo {
public:
    std::vector<std::wstring> Roots() const override {
        // "C:\", "D:\", ... one after the other, each ended by a zero, the
        // list by an empty one.
        wchar_t buffer[1024] = {};
        // The size passed leaves the buffer's last element out, so a zero stays there. A result
        // above 1023 is the size that would have been needed, and the buffer is then not read.
        const DWORD length = ::GetLogicalDriveStringsW(1023, buffer);
        std::vector<std::wstring> roots;
        if (length == 0 || length > 1023) {
            return roots;
        }
        // Each step passes one text and its zero: "C:\" takes four elements. The empty text at the
        // end stops the loop.
        for (const wchar_t* root = buffer; *root != L'\0'; root += wcslen(root) + 1) {
            roots.emplace_back(root);
        }
        return roots;
    }

    std::optional<std::uint64_t> FreeBytes(const std::wstring& root) const override {
        ULARGE_INTEGER available{};
        ULARGE_INTEGER total{};
        ULARGE_INTEGER free{};
        if (!::GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free)) {
            return std::nullopt;
        }
        return free.QuadPart;
    }

    std::wstring PerUserProgramsFolder() const override {
        // Stays null when there is nothing to free, which CoTaskMemFree accepts, so one release
        // serves success and failure.
        wchar_t* local = nullptr;
        std::wstring folder;
        if (SUCCEEDED(
                ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local))) {
            folder = std::wstring(local) + L"\\Programs";
        }
        ::CoTaskMemFree(local);
        return folder;
    }

    bool RefusesWriting(const std::wstring& folder) const override {
        if (IsDirectory(folder)) {
            // A file that goes away as it is closed.
            const std::wstring probe = folder + L"\\" + kTemporaryPrefix + L"probe";
            const win32::UniqueHandle file(
                ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
            // Other failures, such as a full disk, do not count as a refusal. The error is read
            // before the handle's destructor runs.
            return file.get() == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED;
        }
        // The folder is missing: its first missing level is where creating
        // it stopped, and creating that level again tells why.
        std::wstring level = folder;
        // With only C:\a present, C:\a\b\c is cut to C:\a\b, whose parent exists, and the loop
        // stops there.
        for (auto separator = level.rfind(L'\\');
             separator != std::wstring::npos && separator > 0 &&
             !IsDirectory(level.substr(0, separator));
             separator = level.rfind(L'\\')) {
            level.resize(separator);
        }
        // Creation worked, so the level is removed again and the question leaves no folder behind.
        if (::CreateDirectoryW(level.c_str(), nullptr)) {
            ::RemoveDirectoryW(level.c_str());
            return false;
        }
        return ::GetLastError() == ERROR_ACCESS_DENIED;
    }
};

}  // namespace

const DriveInfo& SystemDrives() {
    static const SystemDriveInfo drives;
    return drives;
}

}  // namespace platform
