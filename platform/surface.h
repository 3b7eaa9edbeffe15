#pragma once
// A 32-bit picture in memory: the unit that text drawing, image drawing and
// the window's presentation work on.
#include <cstdint>
#include <vector>

namespace platform {

// Colour of one pixel as the number 0xAARRGGBB.
using Pixel = std::uint32_t;

constexpr Pixel MakePixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    return (Pixel{a} << 24) | (Pixel{r} << 16) | (Pixel{g} << 8) | Pixel{b};
}
constexpr std::uint8_t PixelRed(Pixel p) {
    return (p >> 16) & 0xff;
}
constexpr std::uint8_t PixelGreen(Pixel p) {
    return (p >> 8) & 0xff;
}
constexpr std::uint8_t PixelBlue(Pixel p) {
    return p & 0xff;
}
constexpr std::uint8_t PixelAlpha(Pixel p) {
    return p >> 24;
}

struct Surface {
    Surface() = default;
    Surface(int w, int h, Pixel fill = 0)
        : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, fill) {}

    Pixel& At(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
    Pixel At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    bool Contains(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }

    int width = 0;
    int height = 0;
    std::vector<Pixel> pixels;  // rows top to bottom
};

}  // namespace platform
