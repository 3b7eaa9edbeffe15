#include <png.h>

#include "platform/png_decoder.h"

namespace platform {

// Decodes in two steps: the first reads the header, then the output format is chosen, and the
// second converts the pixels to it.
bool DecodePng(std::span<const std::uint8_t> png, DecodedPng* picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // On failure libpng releases what it holds itself.
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        return false;
    }
    // Must be read before the next assignment, since format describes the file only until then.
    const bool has_alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    image.format = PNG_FORMAT_BGRA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        return false;
    }
    picture->width = static_cast<int>(image.width);
    picture->height = static_cast<int>(image.height);
    picture->has_alpha = has_alpha;
    picture->pixels = std::move(pixels);
    return true;
}

}  // namespace platform
