#include "platform/win32/win32.h"

#include "platform/drives.h"

namespace platform {

namespace {

class SystemDriveInfo final : public DriveInfo {
public:
    std::vector<std::wstring> Roots() const override {
        // "C:\", "D:\", ... one after the other, each ended by a zero, the
        // list by an empty one.
        wchar_t buffer[1024] = {};
        const DWORD length = ::GetLogicalDriveStringsW(1023, buffer);
        std::vector<std::wstring> roots;
        if (length == 0 || length > 1023) {
            return roots;
        }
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
};

}  // namespace

const DriveInfo& SystemDrives() {
    static const SystemDriveInfo drives;
    return drives;
}

}  // namespace platform
