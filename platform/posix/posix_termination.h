#pragma once
// For a backend that waits in poll: the read end of a pipe that becomes
// readable when a termination request comes, -1 until requests are caught.
// The backend empties it after each wake, before its loop asks
// TakeTerminationRequest, so that no wake is lost and none is seen twice.

namespace platform {

int TerminationWakeFd();
void DrainTerminationWake();

}  // namespace platform
