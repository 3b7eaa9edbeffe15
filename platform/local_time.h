#pragma once
// Local times, such as the DOS times of ZIP entries, as moments.
#include <cstdint>
#include <ctime>

namespace platform {

// The seconds since 1970-01-01 UTC of the local time `local` (its date and
// time of day; the daylight saving time is worked out), as std::mktime gives
// them, but for a time that a change of the clocks skips or repeats: there
// either moment may come. Where mktime reads the time zone again at every
// call, this reads it once: a package's directory has thousands of times.
std::int64_t LocalTimeToUnix(const std::tm& local);

}  // namespace platform
