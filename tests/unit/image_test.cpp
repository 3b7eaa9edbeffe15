// Pictures: PNG and BMP decoding, premultiplication and drawing, checked
// pixel by pixel.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "picture_support.h"
#include "platform/resources.h"
#include "platform/surface.h"
#include "window/Image.h"
#include "window/ProgressPainter.h"
#include "window/resource.h"

namespace {

using platform::MakePixel;
using platform::Pixel;
using test::MakeBmp;
using test::MakePng;

// Copies the bytes of one pixel in memory order, four at 32 bits and three at 24, so that they can
// be compared with a list.
std::vector<std::uint8_t> PixelBytes(const CImage& image, int x, int y) {
    const std::uint8_t* p = image.GetPixelAddress(x, y);
    return {p, p + image.GetBPP() / 8};
}

}  // namespace

// Each colour byte becomes colour * alpha / 255, rounded down, and alpha stays. With alpha 254,
// 254 gives 253, 1 gives 0 and 128 gives 127; rounding to the nearest would give 1 for the second.
TEST(PremultiplyAlpha, TruncatesEachColourByte) {
    struct Case {
        std::vector<std::uint8_t> before;
        std::vector<std::uint8_t> after;
    };
    const Case cases[] = {
        {{255, 255, 255, 128}, {128, 128, 128, 128}},
        {{254, 1, 128, 254}, {253, 0, 127, 254}},
        {{200, 100, 50, 0}, {0, 0, 0, 0}},
        {{200, 100, 50, 255}, {200, 100, 50, 255}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> pixel = c.before;
        PremultiplyAlpha(pixel.data());
        EXPECT_EQ(pixel, c.after);
    }
}

TEST(Image, DecodesAnRgbaPngToStraightBgraWithTheAlphaFlag) {
    // Red, green, blue, alpha of a 3 x 2 picture, transparent pixels included.
    const std::vector<std::uint8_t> rgba = {
        255, 0, 0, 255, 10, 20, 30, 0,   1,  2,   3,   128,  //
        0,   0, 0, 0,   99, 88, 77, 254, 40, 140, 240, 1,
    };
    CImage image;
    ASSERT_TRUE(image.Load(MakePng(3, 2, test::PngColour::Rgba, rgba)));
    EXPECT_EQ(image.GetWidth(), 3);
    EXPECT_EQ(image.GetHeight(), 2);
    EXPECT_EQ(image.GetBPP(), 32);
    EXPECT_EQ(image.GetPitch(), 12);
    EXPECT_TRUE(image.HasAlphaChannel());
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            // Four source bytes make a pixel. At x = 1, y = 1 the offset is (3 + 1) * 4 = 16, the
            // source there is 99, 88, 77, 254, and the image must hold 77, 88, 99, 254. The
            // transparent pixels keep their colours too, as nothing is premultiplied while
            // loading.
            const std::uint8_t* s = &rgba[(y * 3 + x) * 4];
            EXPECT_EQ(PixelBytes(image, x, y), (std::vector<std::uint8_t>{s[2], s[1], s[0], s[3]}))
                << x << "," << y;
        }
    }

    // Without transparency there is nothing to blend.
    ASSERT_TRUE(image.Load(MakePng(1, 1, test::PngColour::Rgb, {1, 2, 3})));
    // The pixel still takes four bytes, with alpha filled in as 255; only the flag tells that no
    // blending is needed.
    EXPECT_FALSE(image.HasAlphaChannel());
    EXPECT_EQ(PixelBytes(image, 0, 0), (std::vector<std::uint8_t>{3, 2, 1, 255}));

    const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
    EXPECT_FALSE(image.Load(junk));
    // A failed load also drops the picture that the image held before.
    EXPECT_TRUE(image.IsNull());
    EXPECT_EQ(image.GetWidth(), 0);
}

TEST(Image, TakesOverBitmapsWithTheirRowOrder) {
    const std::vector<std::vector<Pixel>> rows = {
        {MakePixel(1, 2, 3), MakePixel(4, 5, 6), MakePixel(7, 8, 9)},
        {MakePixel(10, 11, 12), MakePixel(13, 14, 15), MakePixel(16, 17, 18)},
    };
    // Rows are padded to a multiple of four bytes: three pixels of 24 bits take 9 bytes and occupy
    // 12. The pitch is negative for files stored bottom row first, where moving down the picture
    // means moving back in memory.
    struct Case {
        int bpp;
        bool top_down;
        int pitch;
    };
    for (const Case c : {Case{24, false, -12}, Case{24, true, 12}, Case{32, false, -12}}) {
        CImage image;
        ASSERT_TRUE(image.LoadBmp(MakeBmp(3, c.bpp, c.top_down, rows))) << c.bpp;
        EXPECT_EQ(image.GetBPP(), c.bpp);
        EXPECT_EQ(image.GetPitch(), c.pitch);
        EXPECT_FALSE(image.HasAlphaChannel());
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                const Pixel p = rows[y][x];
                const std::uint8_t* bytes = image.GetPixelAddress(x, y);
                // GetBits is the address of the top row in either order. In a bottom-up picture of
                // 24 bits, the pixel x = 2, y = 1 lies at -12 + 6, six bytes before it.
                EXPECT_EQ(bytes, image.GetBits() + y * c.pitch + x * c.bpp / 8);
                EXPECT_EQ(MakePixel(bytes[2], bytes[1], bytes[0]), p) << x << "," << y;
            }
        }
    }

    CImage image;
    std::vector<std::uint8_t> cut = MakeBmp(3, 24, false, rows);
    // One missing byte at the end is enough to refuse the file.
    cut.pop_back();
    EXPECT_FALSE(image.LoadBmp(cut));
    EXPECT_FALSE(image.LoadBmp(MakeBmp(3, 8, false, rows)));
    EXPECT_TRUE(image.IsNull());
}

TEST(Image, DrawCopiesOrBlendsPremultipliedPixels) {
    // Straight colours with alpha 0, 255 and 128; premultiplied before drawing.
    const std::vector<std::uint8_t> rgba = {9, 9, 9, 0, 200, 100, 50, 255, 255, 255, 255, 128};
    CImage image;
    ASSERT_TRUE(image.Load(MakePng(3, 1, test::PngColour::Rgba, rgba)));
    // Draw adds the picture's colours as they are and scales only the background, so they must be
    // multiplied by alpha beforehand.
    PremultiplyAlphaAll(image);
    const Pixel below = MakePixel(40, 80, 200);
    platform::Surface target(4, 2, below);
    image.Draw(target, 1, 1, {0, 0, 3, 1});
    EXPECT_EQ(target.At(0, 1), below);
    EXPECT_EQ(target.At(1, 1), below);                    // transparent
    EXPECT_EQ(target.At(2, 1), MakePixel(200, 100, 50));  // opaque
    // White with alpha 128 is stored as 128, and the background keeps 127/255 of its value. For
    // 40, 80 and 200 that adds 19, 39 and 99, giving 147, 167 and 227.
    EXPECT_EQ(target.At(3, 1), MakePixel(128 + 40 * 127 / 255, 128 + 80 * 127 / 255,
                                         128 + 200 * 127 / 255, 255));  // half
    EXPECT_EQ(target.At(2, 0), below);

    // A picture without the alpha flag is copied; the target's edge cuts it.
    CImage bitmap;
    ASSERT_TRUE(bitmap.LoadBmp(MakeBmp(2, 24, false, {{MakePixel(1, 2, 3), MakePixel(4, 5, 6)}})));
    platform::Surface small(1, 1, below);
    bitmap.Draw(small, 0, 0, {0, 0, 2, 1});
    EXPECT_EQ(small.At(0, 0), MakePixel(1, 2, 3));
    // At x = -1 the first pixel falls off the left edge and the second lands on the only pixel of
    // the target.
    bitmap.Draw(small, -1, 0, {0, 0, 2, 1});
    EXPECT_EQ(small.At(0, 0), MakePixel(4, 5, 6));
}

TEST(Resources, EveryPictureHasItsSizeAndFormat) {
    struct Case {
        int id;
        int width;
        int height;
    };
    for (const Case c :
         {Case{IDB_START_ACTIVE, 84, 33}, Case{IDB_START, 84, 33}, Case{IDB_CLOSE_ACTIVE, 40, 44},
          Case{IDB_CLOSE, 40, 44}, Case{IDB_BACKGROUND, 570, 269}}) {
        CImage image;
        ASSERT_TRUE(image.LoadFromResource(c.id)) << c.id;
        EXPECT_EQ(image.GetWidth(), c.width) << c.id;
        EXPECT_EQ(image.GetHeight(), c.height) << c.id;
        EXPECT_EQ(image.GetBPP(), 24) << c.id;
    }

    const platform::Surface icon = LoadIconResource(IDR_MAINFRAME);
    EXPECT_EQ(icon.width, 128);
    EXPECT_EQ(icon.height, 128);
    // Looks for at least one pixel that is neither clear nor opaque, which shows that the icon's
    // alpha is loaded as a range and not as on or off.
    bool translucent = false;
    for (const Pixel p : icon.pixels) {
        translucent |= platform::PixelAlpha(p) != 0 && platform::PixelAlpha(p) != 255;
    }
    EXPECT_TRUE(translucent);

    // PNG files of 8-bit samples, colour type 6 (RGBA).
    for (const int id : {IDR_PNG_PROGRESS_FILL, IDR_PNG_PROGRESS_TRACK}) {
        const auto bytes = platform::FindResource(kPngResourceType, id);
        // The length is asserted before bytes 24 and 25 are read. They follow the 8-byte
        // signature, the length and type of the first chunk, and the width and height, which take
        // four bytes each.
        ASSERT_GT(bytes.size(), 26u);
        EXPECT_EQ(bytes[24], 8) << id;
        EXPECT_EQ(bytes[25], 6) << id;
    }
}

TEST(ProgressPainter, HoldsBothPicturesPremultiplied) {
    const CProgressPainter painter;
    // The starting value is the same sliver that a progress of 0 leads to.
    EXPECT_EQ(painter.m_nValue, 1);
    struct Case {
        // A reference into the painter, which lives until the end of the test, so no picture is
        // copied.
        const CImage& image;
        int width;
        int height;
        bool has_opaque;
    };
    for (const Case& c :
         {Case{painter.m_imgTrack, 468, 25, false}, Case{painter.m_imgFill, 464, 21, true}}) {
        // Both sizes are asserted because the loops below read pixels up to these limits.
        ASSERT_EQ(c.image.GetWidth(), c.width);
        ASSERT_EQ(c.image.GetHeight(), c.height);
        EXPECT_EQ(c.image.GetBPP(), 32);
        EXPECT_TRUE(c.image.HasAlphaChannel());

        // Drawn over a background, a transparent pixel leaves it and an opaque
        // one replaces it; soft edges have both and more.
        platform::Surface target(c.width, c.height, MakePixel(7, 77, 177));
        c.image.Draw(target, 0, 0, {0, 0, c.width, c.height});
        int transparent = 0;
        int opaque = 0;
        int partial = 0;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const std::uint8_t* p = c.image.GetPixelAddress(x, y);
                // A premultiplied colour cannot be larger than its alpha. A picture left as it was
                // loaded would break this at its soft edges, and blending it could overflow a
                // byte.
                EXPECT_TRUE(p[0] <= p[3] && p[1] <= p[3] && p[2] <= p[3]) << x << "," << y;
                if (p[3] == 0) {
                    ++transparent;
                    EXPECT_EQ(target.At(x, y), MakePixel(7, 77, 177));
                } else if (p[3] == 255) {
                    ++opaque;
                    EXPECT_EQ(target.At(x, y), MakePixel(p[2], p[1], p[0]));
                } else {
                    ++partial;
                }
            }
        }
        EXPECT_GT(transparent, 0);
        EXPECT_GT(partial, 0);
        // The track has no fully opaque pixel at all, so the background shows through it
        // everywhere, while the fill must have some.
        EXPECT_EQ(opaque > 0, c.has_opaque);
    }
}
