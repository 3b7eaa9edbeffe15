/*
 * Finds the running program's path through /proc/self/exe and derives a display name from it.
 */
#include <unistd.h>

#include <climits>

#include "platform/encoding.h"
#include "platform/module.h"

namespace platform {

std::wstring ModulePath() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink cuts silently, so a full buffer may hold a shortened path and counts as failure.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer)) {
        return {};
    }
    return Widen(std::string_view(buffer, static_cast<std::size_t>(n)));
}

std::wstring ApplicationName() {
    std::wstring name = ModulePath();
    const auto slash = name.rfind(L'/');
    if (slash != std::wstring::npos) {
        name.erase(0, slash + 1);
    }
    const auto dot = name.rfind(L'.');
    // "app.bin" becomes "app"; a leading dot stays.
    if (dot != std::wstring::npos && dot > 0) {
        name.erase(dot);
    }
    return name;
}

}  // namespace platform
