#include "platform/win32/win32.h"

#include "platform/module.h"

namespace platform {

std::wstring ModulePath() {
    // Longer than the classic 260 characters where the system allows it.
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result as long as the buffer means a truncated path, so it fails like 0.
    if (n == 0 || n >= path.size()) {
        return {};
    }
    path.resize(n);
    return path;
}

}  // namespace platform
