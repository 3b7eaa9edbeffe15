/*
 * Names the application after its executable: the folders are cut off first, then the extension.
 */
#include "platform/module.h"

#include "platform/filesystem.h"

namespace platform {

std::wstring ApplicationName() {
    std::wstring name = ModulePath();
    const auto separator = name.find_last_of(kPathSeparators);
    if (separator != std::wstring::npos) {
        name.erase(0, separator + 1);
    }
    const auto dot = name.rfind(L'.');
    // A leading dot stays, so .tool is kept whole.
    if (dot != std::wstring::npos && dot > 0) {
        name.erase(dot);
    }
    return name;
}

}  // namespace platform
