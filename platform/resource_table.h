#pragma once
// The table of embedded resources that the build generates from res/.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

struct ResourceEntry {
    std::string_view type;
    int id;
    const std::uint8_t* data;
    std::size_t size;
};

// Ends with an entry whose data is null.
extern const ResourceEntry kResourceTable[];

}  // namespace platform
