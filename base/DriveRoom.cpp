/*
 * Weighs a write against a drive's free space and words the refusal.
 */
#include "base/DriveRoom.h"

#include "platform/drives.h"
#include "platform/encoding.h"

std::optional<std::string> NoRoomFor(const std::wstring& folder, std::uint64_t bytes) {
    const std::optional<std::uint64_t> free = platform::SystemDrives().FreeBytes(folder);
    const std::uint64_t kept = kRequiredFreeMiB << 20;
    // The first comparison keeps the subtraction from wrapping below zero. With 150 MiB free, 50
    // MiB fit and one byte more does not.
    if (!free || (*free >= kept && *free - kept >= bytes)) {
        return std::nullopt;
    }
    const auto mebibytes = [](std::uint64_t n) {
        // Rounds up, so one byte reads as 1 MiB.
        return std::to_string((n + (1 << 20) - 1) >> 20);
    };
    return "it needs " + mebibytes(bytes) + " MiB on the drive of " + platform::Narrow(folder) +
           ", which has " + mebibytes(*free) + " MiB free and keeps " +
           std::to_string(kRequiredFreeMiB) + " MiB of them";
}
