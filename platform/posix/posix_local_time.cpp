// glibc's mktime looks at /etc/localtime again at every call; localtime_r,
// once tzset has run, does not.
#include <time.h>

#include "platform/local_time.h"

namespace platform {

std::int64_t LocalTimeToUnix(const std::tm& local) {
    static const bool zoneRead = (::tzset(), true);
    static_cast<void>(zoneRead);
    // The local time read as a UTC one, then moved by the zone's offset at
    // that moment; a second step settles a moment next to a change of the
    // offset.
    std::tm asUtc = local;
    const std::int64_t naive = ::timegm(&asUtc);
    std::int64_t moment = naive;
    for (int step = 0; step < 2; ++step) {
        const time_t at = static_cast<time_t>(moment);
        std::tm there{};
        if (::localtime_r(&at, &there) == nullptr) {
            break;
        }
        moment = naive - there.tm_gmtoff;
    }
    return moment;
}

}  // namespace platform
