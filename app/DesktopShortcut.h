#pragma once
#include <string>

// Writes the desktop shortcut "PellixTarnwick" afresh: it starts the file
// `programName` in the program's folder, in that folder, and offers the
// action "Repair", which starts it with kRepairArgument (on Windows the
// shortcut "PellixTarnwick Repair" beside it). Always true; every failure is
// silent.
bool CreateDesktopShortcut(const std::wstring& programName);
