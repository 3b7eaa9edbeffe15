#include "platform/posix/posix_termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/termination.h"

namespace platform {

namespace {

// Written by the signal handler, so lock-free; the pipe wakes a loop that
// waits in poll. Neither is ever closed: a handler may run at any moment.
std::atomic<bool> g_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);
int g_wake[2] = {-1, -1};

extern "C" void OnTerminationSignal(int) {
    RequestTermination();
}

}  // namespace

bool CatchTerminationRequests() {
    if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    ::sigemptyset(&action.sa_mask);
    // Calls that the signal interrupts on other threads (a download's
    // writes) resume instead of failing.
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        if (::sigaction(number, &action, nullptr) != 0) {
            return false;
        }
    }
    return true;
}

void RequestTermination() {
    const int saved = errno;
    g_requested.store(true);
    if (g_wake[1] >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake.
        (void)::write(g_wake[1], &byte, 1);
    }
    errno = saved;
}

bool TakeTerminationRequest() {
    return g_requested.exchange(false);
}

int TerminationWakeFd() {
    return g_wake[0];
}

void DrainTerminationWake() {
    char buffer[64];
    while (::read(g_wake[0], buffer, sizeof buffer) > 0) {
    }
}

}  // namespace platform
