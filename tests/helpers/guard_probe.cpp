// Takes the single-instance guard the way the launcher does, for the
// process-level tests. GUARD_PROBE_NAME names the guard.
//   GUARD_PROBE_MODE=try    prints "acquired" or "held" and ends
//   GUARD_PROBE_MODE=start  takes the guard, starts GUARD_PROBE_PROGRAM, prints
//                           "started" and ends
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/encoding.h"
#include "platform/instance_guard.h"
#include "platform/process.h"

int main() {
    platform::InitLocale();
    const char* mode = std::getenv("GUARD_PROBE_MODE");
    const char* name = std::getenv("GUARD_PROBE_NAME");
    if (mode == nullptr || name == nullptr) {
        return 2;
    }
    const platform::GuardResult guard = platform::AcquireInstanceGuard(platform::Widen(name));
    if (std::string(mode) == "try") {
        std::puts(guard == platform::GuardResult::Acquired ? "acquired" : "held");
        return 0;
    }
    const char* program = std::getenv("GUARD_PROBE_PROGRAM");
    if (guard != platform::GuardResult::Acquired || program == nullptr ||
        !platform::StartProgram(platform::Widen(program))) {
        return 1;
    }
    std::puts("started");
    return 0;
}
