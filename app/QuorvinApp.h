#pragma once

// The application: decides whether this copy may show the launcher window,
// and runs it.
class CQuorvinApp {
public:
    // Always false: every path through start-up ends the process.
    bool InitInstance();

    // Started with kRepairArgument: every installed file is checked.
    bool m_bRepair = false;
};

// Whether a file or folder named "Lauch.exe" sits in the program's folder.
bool IsLauncherBeside();
