#pragma once
// Set by a termination request, for a window that waits with
// MsgWaitForMultipleObjectsEx; null until requests are caught. The window's
// own WM_ENDSESSION is a request too: it calls RequestTermination.
#include "platform/win32/win32.h"

namespace platform {

HANDLE TerminationWakeEvent();

}  // namespace platform
