#include "platform/win32/win32.h"

#include "platform/instance_guard.h"

namespace platform {

GuardResult AcquireInstanceGuard(const std::wstring& name, std::wstring* reason) {
    // Without a namespace prefix the name lives in the logon session: the
    // user's own copies see it. The handle is not inheritable.
    HANDLE mutex = ::CreateMutexW(nullptr, TRUE, name.c_str());
    if (mutex == nullptr) {
        if (reason != nullptr) {
            *reason = name + L": error " + std::to_wstring(::GetLastError());
        }
        return GuardResult::Failed;
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mutex);
        return GuardResult::AlreadyHeld;
    }
    // The handle stays open, and the guard held, until the process ends.
    return GuardResult::Acquired;
}

}  // namespace platform
