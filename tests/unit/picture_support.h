#pragma once
// Picture files made in memory for tests.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <vector>

#include "platform/surface.h"

namespace test {

inline void PutU16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(value & 0xff);
    out.push_back((value >> 8) & 0xff);
}

inline void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    PutU16(out, value & 0xffff);
    PutU16(out, value >> 16);
}

// A BMP file; `rows` lists the pixels top row first as 0xAARRGGBB.
inline std::vector<std::uint8_t> MakeBmp(int width, int bpp, bool top_down,
                                         const std::vector<std::vector<platform::Pixel>>& rows) {
    const int height = static_cast<int>(rows.size());
    const int stride = (width * bpp / 8 + 3) / 4 * 4;
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < height; ++i) {
        const auto& row = rows[top_down ? i : height - 1 - i];
        for (const platform::Pixel p : row) {
            pixels.push_back(platform::PixelBlue(p));
            pixels.push_back(platform::PixelGreen(p));
            pixels.push_back(platform::PixelRed(p));
            if (bpp == 32) {
                pixels.push_back(platform::PixelAlpha(p));
            }
        }
        pixels.resize(static_cast<std::size_t>(stride) * (i + 1), 0xEE);
    }
    std::vector<std::uint8_t> out = {'B', 'M'};
    PutU32(out, static_cast<std::uint32_t>(54 + pixels.size()));
    PutU32(out, 0);
    PutU32(out, 54);
    PutU32(out, 40);
    PutU32(out, static_cast<std::uint32_t>(width));
    PutU32(out, static_cast<std::uint32_t>(top_down ? -height : height));
    PutU16(out, 1);
    PutU16(out, static_cast<std::uint32_t>(bpp));
    for (int i = 0; i < 6; ++i) {
        PutU32(out, 0);
    }
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

// A PNG file of the given format from rows of bytes, written by libpng.
inline std::vector<std::uint8_t> MakePng(int width, int height, std::uint32_t format,
                                         const std::vector<std::uint8_t>& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = format;
    png_alloc_size_t size = 0;
    EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, bytes.data(), 0, nullptr));
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, bytes.data(), 0, nullptr));
    out.resize(size);
    return out;
}

}  // namespace test
