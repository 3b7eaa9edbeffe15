#pragma once
#include <string>

namespace platform {

// The running program's full path.
std::wstring ModulePath();

// The application's name: the running program's file name without its
// extension. Message boxes are titled with it; it is also the user agent.
std::wstring ApplicationName();

}  // namespace platform
