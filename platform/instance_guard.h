#pragma once
// A named lock that every process of the current user sees.
#include <string>

namespace platform {

enum class GuardResult {
    Acquired,     // this process holds it until it ends
    AlreadyHeld,  // another process holds it
    Failed        // it could not be taken for another reason
};

// Takes the named single-instance guard. Once acquired it is held for the rest
// of the process's life and is not handed to programs this process starts.
// On failure *reason, when given, names the place and what is wrong with it.
GuardResult AcquireInstanceGuard(const std::wstring& name, std::wstring* reason = nullptr);

}  // namespace platform
