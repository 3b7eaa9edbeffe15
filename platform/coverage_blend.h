#pragma once
// Anti-aliased text onto a picture: a font renders its glyphs as coverage,
// 0 to 255 for each pixel, and blends its colour into the picture by it.
#include <cstddef>
#include <cstdint>

#include "platform/surface.h"

namespace platform {

// Coverage values in memory, `width` by `rows`: the value at column, row is
// data[row * row_step + column * column_step].
struct CoverageMask {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int rows = 0;
    std::ptrdiff_t column_step = 1;
    std::ptrdiff_t row_step = 0;
};

// Blends `colour` into `target` by `mask`, placed with its top-left corner at
// left, top: each pixel moves towards the colour, and towards opaque, by its
// coverage. What lies beyond the target is left out.
void BlendCoverage(Surface& target, int left, int top, const CoverageMask& mask, Pixel colour);

}  // namespace platform
