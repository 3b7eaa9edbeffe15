/*
 * Fetches the two progress bar pictures from the program's resources and multiplies their colours
 * by their alpha once, at construction, because CImage::Draw blends pixels that are already
 * premultiplied.
 */
#include "window/ProgressPainter.h"

#include "platform/resources.h"
#include "window/resource.h"

bool LoadPngResource(CImage& image, int id) {
    image.Destroy();
    const std::span<const std::uint8_t> bytes = platform::FindResource(kPngResourceType, id);
    if (bytes.empty()) {
        return false;
    }
    image.Load(bytes);
    return true;
}

void PremultiplyAlpha(std::uint8_t* pixel) {
    const unsigned alpha = pixel[3];
    for (int channel = 0; channel < 3; ++channel) {
        // The product is computed as unsigned int, so it does not wrap at a byte: 200 at alpha 128
        // gives 25600 / 255 = 100.
        pixel[channel] = static_cast<std::uint8_t>(pixel[channel] * alpha / 255);
    }
}

void PremultiplyAlphaAll(CImage& image) {
    for (int x = 0; x < image.GetWidth(); ++x) {
        for (int y = 0; y < image.GetHeight(); ++y) {
            PremultiplyAlpha(image.GetPixelAddress(x, y));
        }
    }
}

CProgressPainter::CProgressPainter() {
    LoadPngResource(m_imgTrack, IDR_PNG_PROGRESS_TRACK);
    LoadPngResource(m_imgFill, IDR_PNG_PROGRESS_FILL);
    PremultiplyAlphaAll(m_imgTrack);
    PremultiplyAlphaAll(m_imgFill);
}
