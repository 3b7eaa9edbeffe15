#pragma once
#include "platform/drives.h"

// Makes sure the program runs as its installed copy: "Quorvin.exe" in
// "<root>\Program Files\PellixTarnwick" on the first root with more than
// 100 MiB free. True: start-up may go on. False: start-up must end (the copy
// was started, or a message said why installing failed).
bool InstallSelf(const platform::DriveInfo& drives = platform::SystemDrives());
