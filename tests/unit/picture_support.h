/*
 * Builds complete BMP and PNG files as byte vectors, so that a test needs no picture on disk. Each
 * maker first lays out its pixel bytes, then appends headers and data in file order through the
 * small Put helpers: little-endian for BMP, big-endian for PNG. A failed check in MakePng is
 * recorded in the running test, and the bytes are still returned.
 */
#pragma once
// Picture files made in memory for tests.
#include <gtest/gtest.h>
#include <zlib.h>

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
    // Bytes per row, rounded up to a multiple of four as the format demands: 3 pixels at 24 bits
    // take 9 bytes and get a stride of 12.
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
        // Pads the row to the stride with a byte that is not zero, so a reader that took padding
        // for pixels would show it.
        pixels.resize(static_cast<std::size_t>(stride) * (i + 1), 0xEE);
    }
    std::vector<std::uint8_t> out = {'B', 'M'};
    // 54 is the 14-byte file header plus the 40-byte info header, and so also the offset of the
    // pixels written below.
    PutU32(out, static_cast<std::uint32_t>(54 + pixels.size()));
    PutU32(out, 0);
    PutU32(out, 54);
    PutU32(out, 40);
    PutU32(out, static_cast<std::uint32_t>(width));
    // A negative height marks rows stored top first; the cast keeps its two's complement bits.
    PutU32(out, static_cast<std::uint32_t>(top_down ? -height : height));
    PutU16(out, 1);
    PutU16(out, static_cast<std::uint32_t>(bpp));
    // Zero in these six fields means uncompressed pixels, with no image size, resolution or
    // palette stated.
    for (int i = 0; i < 6; ++i) {
        PutU32(out, 0);
    }
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

// Colour types of PNG files.
enum class PngColour : std::uint8_t { Rgb = 2, Rgba = 6 };

inline void PutU32BigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

inline void PutPngChunk(std::vector<std::uint8_t>& out, const char* type,
                        const std::vector<std::uint8_t>& data) {
    PutU32BigEndian(out, static_cast<std::uint32_t>(data.size()));
    // The checksum covers the type and the data but not the length, so the start is taken after
    // the length is written.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutU32BigEndian(out, static_cast<std::uint32_t>(
                             crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// A PNG file with 8 bits per channel from rows of bytes (red, green, blue and
// for Rgba alpha, top row first).
inline std::vector<std::uint8_t> MakePng(int width, int height, PngColour colour,
                                         const std::vector<std::uint8_t>& bytes) {
    const std::size_t row = static_cast<std::size_t>(width) * (colour == PngColour::Rgba ? 4 : 3);
    EXPECT_EQ(bytes.size(), row * height);
    std::vector<std::uint8_t> filtered;
    for (int y = 0; y < height; ++y) {
        filtered.push_back(0);  // no filter
        filtered.insert(filtered.end(), bytes.begin() + y * row, bytes.begin() + (y + 1) * row);
    }
    // compress needs room for the worst case and then puts the real size into packed_size, to
    // which the buffer is cut below.
    uLongf packed_size = compressBound(static_cast<uLong>(filtered.size()));
    std::vector<std::uint8_t> packed(packed_size);
    EXPECT_EQ(
        compress(packed.data(), &packed_size, filtered.data(), static_cast<uLong>(filtered.size())),
        Z_OK);
    packed.resize(packed_size);

    std::vector<std::uint8_t> header;
    PutU32BigEndian(header, static_cast<std::uint32_t>(width));
    PutU32BigEndian(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, static_cast<std::uint8_t>(colour), 0, 0, 0});
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    PutPngChunk(out, "IHDR", header);
    PutPngChunk(out, "IDAT", packed);
    PutPngChunk(out, "IEND", {});
    return out;
}

}  // namespace test
