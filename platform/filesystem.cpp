// The parts of the file layer that every system shares.
#include "platform/filesystem.h"

#include <vector>

namespace platform {

bool CopyFileReplacing(const std::wstring& from, const std::wstring& to) {
    const std::optional<unsigned> mode = PermissionBits(from);
    if (!mode || IsDirectory(to)) {
        return false;
    }
    const auto source = File::Open(from, File::Mode::Read);
    if (!source) {
        return false;
    }
    std::wstring temporary;
    // Made in the target's own folder, so the final rename stays on one file system.
    auto target = CreateTemporaryFileBeside(to, &temporary, *mode);
    if (!target) {
        return false;
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        const std::int64_t n = source->Read(buffer.data(), buffer.size());
        if (n <= 0) {
            // Zero is the end of the file, a negative count an error; a partly read source must
            // not replace the target.
            ok = n == 0;
            break;
        }
        if (!target->Write(buffer.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    ok = ok && target->Sync();
    // Close comes first in the expression so that it runs even after a failure, before the file is
    // renamed or deleted.
    ok = target->Close() && ok;
    if (ok && RenameReplacing(temporary, to)) {
        return true;
    }
    DeleteFile(temporary);
    return false;
}

}  // namespace platform
