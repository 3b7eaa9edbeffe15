#include "platform/win32/win32_termination.h"

#include <atomic>

#include "platform/termination.h"

namespace platform {

namespace {

std::atomic<bool> g_requested{false};
// Auto-reset: the wait that it ends takes the wake.
win32::UniqueHandle g_wake;

BOOL WINAPI OnConsoleControl(DWORD type) {
    RequestTermination();
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process as soon as this returns. Waiting here
        // gives the window's loop the time to end the program itself, until
        // the system's own time is up.
        ::Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

bool CatchTerminationRequests() {
    if (!g_wake) {
        g_wake.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    }
    return g_wake && ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void RequestTermination() {
    g_requested.store(true);
    if (g_wake) {
        ::SetEvent(g_wake.get());
    }
}

bool TakeTerminationRequest() {
    return g_requested.exchange(false);
}

HANDLE TerminationWakeEvent() {
    return g_wake.get();
}

}  // namespace platform
