#pragma once
// Requests from outside the program to end it: on Linux the signals SIGTERM,
// SIGINT and SIGHUP, on Windows the console's close events. Once they are
// caught, a request no longer ends the process on the spot; the window's loop
// answers it with the cancel command, as if the window had been closed, so
// that whoever owns a temporary file gets to remove it.

namespace platform {

// Starts catching the requests. Call once, on the main thread, before the
// window's loop runs; a request that comes before the loop waits for it.
// False when they cannot be caught (they then end the process as before).
bool CatchTerminationRequests();

// Records a request and wakes the window's loop. Safe in a signal handler and
// on any thread: the backends call it from their handlers.
void RequestTermination();

// Whether a request came that nobody has taken yet; takes it. The window's
// loop asks.
bool TakeTerminationRequest();

}  // namespace platform
