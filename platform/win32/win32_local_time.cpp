// The C runtime's mktime keeps the time zone it read once.
#include <ctime>

#include "platform/local_time.h"

namespace platform {

std::int64_t LocalTimeToUnix(const std::tm& local) {
    std::tm copy = local;
    copy.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&copy));
}

}  // namespace platform
