#pragma once
// Decoding PNG files.
#include <cstdint>
#include <span>
#include <vector>

namespace platform {

struct DecodedPng {
    int width = 0;
    int height = 0;
    // Whether the file carries transparency (an alpha channel or a
    // transparent colour).
    bool has_alpha = false;
    // Four bytes per pixel, blue, green, red and alpha, with straight (not
    // premultiplied) alpha; rows top to bottom, without padding.
    std::vector<std::uint8_t> pixels;
};

// Decodes a PNG file of any colour type and depth. False when the bytes do
// not decode; *picture is then left as it was.
bool DecodePng(std::span<const std::uint8_t> png, DecodedPng* picture);

}  // namespace platform
