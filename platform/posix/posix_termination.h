#pragma once
// The end of a pipe that becomes readable when a termination request comes,
// for backends that wait in poll: -1 until requests are caught.

namespace platform {

int TerminationWakeFd();

}  // namespace platform
