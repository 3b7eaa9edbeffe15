#pragma once
// The pictures and the value of the drawn progress bar.
#include <cstdint>

#include "window/Image.h"

// Loads the program's "RCPNG" resource `id` into `image`, freeing what it held.
// False when there is no such resource; bytes that do not decode leave the
// image empty and still give true.
bool LoadPngResource(CImage& image, int id);

// Prepares one 32-bit pixel (blue, green, red, alpha) for blending: each
// colour byte becomes byte x alpha / 255, truncated.
void PremultiplyAlpha(std::uint8_t* pixel);

// PremultiplyAlpha on every pixel of a 32-bit picture; an empty one is left alone.
void PremultiplyAlphaAll(CImage& image);

struct CProgressPainter {
    // Loads the track and the fill and premultiplies them, once: every paint
    // blends them as they are. A missing picture stays empty.
    CProgressPainter();

    CImage m_imgFill;           // "RCPNG" 10001, 464 x 21
    CImage m_imgTrack;          // "RCPNG" 10002, 468 x 25
    std::int32_t m_nValue = 1;  // the value drawn, 1 to 100
};
