#pragma once
// Resources embedded in the program at build time, found by type and id.
#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

inline constexpr std::string_view kResourceIcon = "ICON";
inline constexpr std::string_view kResourceBitmap = "BITMAP";

// The bytes of a resource; empty when the program has none of that type and id.
std::span<const std::uint8_t> FindResource(std::string_view type, int id);

}  // namespace platform
