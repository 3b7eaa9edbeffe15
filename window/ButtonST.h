#pragma once
// The skinned push button, as far as the launcher uses it: two bitmaps, the
// first shown while the button is pressed or under the pointer, the second
// otherwise, with pixels of a transparent colour left undrawn. The launcher
// keeps both of its buttons hidden, so nothing draws them.
#include "platform/surface.h"
#include "window/Image.h"

class CButtonST {
public:
    // Takes bitmap resources `in` and `out` as the button's two pictures.
    void SetBitmaps(int in, platform::Pixel transparent_in, int out,
                    platform::Pixel transparent_out);

    const CImage& BitmapIn() const { return m_imgIn; }
    const CImage& BitmapOut() const { return m_imgOut; }
    platform::Pixel TransparentIn() const { return m_crTransparentIn; }
    platform::Pixel TransparentOut() const { return m_crTransparentOut; }

private:
    CImage m_imgIn;
    CImage m_imgOut;
    platform::Pixel m_crTransparentIn = 0;
    platform::Pixel m_crTransparentOut = 0;
};
