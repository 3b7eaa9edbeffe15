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

}  // namespace platform
