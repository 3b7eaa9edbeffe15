/*
 * Builds the value in one pass, putting a comma before each range but the first, which it tells by
 * address.
 */
#include "platform/http.h"

namespace platform {

std::string RangeHeaderValue(std::span<const ByteRange> ranges) {
    std::string value = "bytes=";
    for (const ByteRange& range : ranges) {
        if (&range != ranges.data()) {
            value += ',';
        }
        value += std::to_string(range.first) + '-' + std::to_string(range.last);
    }
    return value;
}

}  // namespace platform
