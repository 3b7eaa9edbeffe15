#pragma once
#include <cstdint>
#include <string>

#include "platform/drives.h"

// Makes sure the program runs as its installed copy: "Quorvin.exe" in
// "<root>\Program Files\PellixTarnwick" on the first root with more than
// 100 MiB free, or in "PellixTarnwick" in the per-user programs folder when
// the system refuses this user that folder. True: start-up may go on. False:
// start-up must end (the copy was started, or a message said why installing
// failed).
//
// The copy it starts is marked as installed: `installed_as`, the mark this
// process was started with (TakeInstallationMark), names the file that an
// installation wrote. A copy that runs as that file goes on at once, so that
// it never starts a copy of its own, even where the first free root has
// changed meanwhile.
bool InstallSelf(const platform::DriveInfo& drives = platform::SystemDrives(),
                 const std::wstring& installed_as = {});

// Removes the installation's mark from this process's environment, so that
// no program it starts inherits it, and returns it (empty when there is none).
std::wstring TakeInstallationMark();
