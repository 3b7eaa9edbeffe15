#include "platform/coverage_blend.h"

namespace platform {

namespace {

std::uint8_t Mix(std::uint8_t from, std::uint8_t to, unsigned coverage) {
    return static_cast<std::uint8_t>((to * coverage + from * (255 - coverage) + 127) / 255);
}

Pixel Blend(Pixel p, Pixel colour, unsigned coverage) {
    const auto alpha =
        static_cast<std::uint8_t>(PixelAlpha(p) + (255 - PixelAlpha(p)) * coverage / 255);
    return MakePixel(Mix(PixelRed(p), PixelRed(colour), coverage),
                     Mix(PixelGreen(p), PixelGreen(colour), coverage),
                     Mix(PixelBlue(p), PixelBlue(colour), coverage), alpha);
}

}  // namespace

void BlendCoverage(Surface& target, int left, int top, const CoverageMask& mask, Pixel colour) {
    for (int row = 0; row < mask.rows; ++row) {
        const int y = top + row;
        if (y < 0 || y >= target.height) {
            continue;
        }
        const std::uint8_t* line = mask.data + row * mask.row_step;
        for (int column = 0; column < mask.width; ++column) {
            const int x = left + column;
            const unsigned coverage = line[column * mask.column_step];
            if (coverage == 0 || x < 0 || x >= target.width) {
                continue;
            }
            Pixel& p = target.At(x, y);
            p = Blend(p, colour, coverage);
        }
    }
}

}  // namespace platform
