#pragma once
// The desktop shortcut that starts the launcher, rewritten each time its
// window opens.
#include <string>

// The argument that asks for a full check of the installed files: each is
// read and compared with its entry, and what differs is fetched again.
inline constexpr char kRepairArgument[] = "--repair";

// Writes the desktop shortcut "PellixTarnwick" afresh: it starts the file
// `programName` in the program's folder, in that folder, and offers the
// action "Repair", which starts it with kRepairArgument (on Windows the
// shortcut "PellixTarnwick Repair" beside it). Always true; every failure is
// silent.
bool CreateDesktopShortcut(const std::wstring& programName);
