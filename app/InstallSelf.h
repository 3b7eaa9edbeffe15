#pragma once
#include <cstdint>

#include "platform/drives.h"

// The room, in MiB, that the program needs on a drive, and never takes from
// one: it installs only where more is free, and stops a download that would
// leave less.
inline constexpr std::uint64_t kRequiredFreeMiB = 100;

// Makes sure the program runs as its installed copy: "Quorvin.exe" in
// "<root>\Program Files\PellixTarnwick" on the first root with more than
// 100 MiB free, or in "PellixTarnwick" in the per-user programs folder when
// the system refuses this user that folder. True: start-up may go on. False:
// start-up must end (the copy was started, or a message said why installing
// failed).
bool InstallSelf(const platform::DriveInfo& drives = platform::SystemDrives());
