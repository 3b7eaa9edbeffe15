#include "app/QuorvinApp.h"

#include "base/FileUtils.h"
#include "base/TextFormat.h"
#include "platform/filesystem.h"
#include "platform/instance_guard.h"
#include "platform/message_box.h"
#include "platform/termination.h"
#include "setup/InstallSelf.h"
#include "update/UpdateManager.h"
#include "window/QuorvinDlg.h"

bool IsLauncherBeside() {
    return platform::PathExists(MakeModulePath(L"Lauch.exe"));
}

bool CQuorvinApp::InitInstance() {
    // Taken before anything else, so that no program this copy starts, the
    // game included, inherits it.
    const std::wstring installed_as = TakeInstallationMark();
    if (!IsLauncherBeside() && !InstallSelf(platform::SystemDrives(), installed_as)) {
        return false;
    }
    // A second copy ends silently; the first one keeps the guard until it
    // ends. A guard that cannot be taken at all is told: it would keep every
    // start from showing the window.
    std::wstring reason;
    switch (platform::AcquireInstanceGuard(L"Quorvin_PellixMain", &reason)) {
        case platform::GuardResult::Acquired:
            break;
        case platform::GuardResult::AlreadyHeld:
            return false;
        case platform::GuardResult::Failed:
            platform::ShowMessageBox(FormatText(L"单实例锁创建失败,%s", {reason}));
            return false;
    }
    // From here on the system's requests to end the program close the window
    // as the player would, so that each temporary file goes with the code
    // that made it.
    platform::CatchTerminationRequests();
    CUpdateManager::GetInstance()->m_bRepair = m_bRepair;
    CQuorvinDlg dlg;
    dlg.DoModal();
    return false;
}
