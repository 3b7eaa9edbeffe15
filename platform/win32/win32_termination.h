#pragma once
// For a window that waits with MsgWaitForMultipleObjectsEx: an auto-reset
// event that a termination request sets, null until requests are caught. The
// window's loop then asks TakeTerminationRequest. The window's own
// WM_ENDSESSION is such a request too: it calls RequestTermination.
#include "platform/win32/win32.h"

namespace platform {

HANDLE TerminationWakeEvent();

}  // namespace platform
