/*
 * Loads both pictures and stores their transparent colours; a picture whose resource cannot be
 * loaded stays empty.
 */
#include "window/ButtonST.h"

void CButtonST::SetBitmaps(int in, platform::Pixel transparent_in, int out,
                           platform::Pixel transparent_out) {
    m_imgIn.LoadFromResource(in);
    m_imgOut.LoadFromResource(out);
    m_crTransparentIn = transparent_in;
    m_crTransparentOut = transparent_out;
}
