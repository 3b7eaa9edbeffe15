// Text through GDI. Each text is drawn in the first installed face that has a
// glyph for every one of its characters, so that Chinese always shows.
#include "platform/win32/win32.h"

#include <string>
#include <vector>

#include "platform/coverage_blend.h"
#include "platform/font.h"

namespace platform {

namespace {

// Faces tried first, in this order; after them every other installed face.
constexpr const wchar_t* kPreferredFaces[] = {
    L"Microsoft YaHei", L"SimSun", L"WenQuanYi Micro Hei", L"Noto Sans CJK SC", L"Tahoma",
};

int CALLBACK AddFace(const LOGFONTW* font, const TEXTMETRICW*, DWORD type, LPARAM faces) {
    // Only scalable faces draw at any size; "@" faces are for vertical text.
    if ((type & TRUETYPE_FONTTYPE) && font->lfFaceName[0] != L'@') {
        // Load passes the address of its faces_ vector through the LPARAM, so names are appended
        // after the preferred ones.
        reinterpret_cast<std::vector<std::wstring>*>(faces)->push_back(font->lfFaceName);
    }
    // A nonzero result keeps the enumeration going; zero would end it at this face.
    return 1;
}

struct DcDeleter {
    void operator()(HDC dc) const { ::DeleteDC(dc); }
};
struct ObjectDeleter {
    void operator()(HGDIOBJ object) const { ::DeleteObject(object); }
};
using UniqueDc = std::unique_ptr<std::remove_pointer_t<HDC>, DcDeleter>;
using UniqueObject = std::unique_ptr<void, ObjectDeleter>;

// One memory DC serves both measuring and drawing. The const methods still change which font is
// selected in it, so calls on one object must not overlap.
class GdiFont final : public Font {
public:
    explicit GdiFont(int pixel_size) : dc_(::CreateCompatibleDC(nullptr)), size_(pixel_size) {}

    // Must succeed before any other method is used: SelectFaceFor falls back on fonts_.front(),
    // and the line metrics are set here.
    bool Load() {
        if (!dc_) {
            return false;
        }
        // These names go in unchecked, because CreateFontW answers an unknown face name with a
        // substitute font rather than a failure.
        for (const wchar_t* face : kPreferredFaces) {
            faces_.emplace_back(face);
        }
        // An empty face name with DEFAULT_CHARSET asks for the faces of every character set, so a
        // name can arrive more than once. A repeat only costs another font and another glyph
        // check.
        LOGFONTW all{};
        all.lfCharSet = DEFAULT_CHARSET;
        ::EnumFontFamiliesExW(dc_.get(), &all, AddFace, reinterpret_cast<LPARAM>(&faces_), 0);
        for (const std::wstring& face : faces_) {
            // A negative height sets the em height instead of the cell height: a size of 16 passes
            // -16, and the line may come out taller than 16 pixels.
            fonts_.emplace_back(::CreateFontW(-size_, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                              DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS,
                                              ANTIALIASED_QUALITY, DEFAULT_PITCH, face.c_str()));
        }
        // Only the first font is required; a later one that is null is skipped in SelectFaceFor.
        if (fonts_.empty() || !fonts_.front()) {
            return false;
        }
        ::SelectObject(dc_.get(), fonts_.front().get());
        TEXTMETRICW metrics{};
        ::GetTextMetricsW(dc_.get(), &metrics);
        // The metrics come from the first font alone, so line spacing and baseline stay the same
        // whichever face a text ends up in.
        ascent_ = metrics.tmAscent;
        line_height_ = metrics.tmHeight;
        return true;
    }

    int LineHeight() const override { return line_height_; }
    int Ascent() const override { return ascent_; }

    int TextWidth(std::wstring_view text) const override {
        // DrawText makes the same choice for the same text, so the measured width belongs to the
        // face that is drawn.
        SelectFaceFor(text);
        SIZE size{};
        ::GetTextExtentPoint32W(dc_.get(), text.data(), static_cast<int>(text.size()), &size);
        return size.cx;
    }

    void DrawText(Surface& target, int x, int y, std::wstring_view text,
                  Pixel colour) const override {
        if (text.empty()) {
            return;
        }
        SelectFaceFor(text);
        SIZE size{};
        ::GetTextExtentPoint32W(dc_.get(), text.data(), static_cast<int>(text.size()), &size);
        // With a size of 16, a text 40 pixels wide gets a bitmap 56 pixels wide.
        const int width = size.cx + size_;  // room for overhanging glyphs
        const int height = line_height_;
        // White text on black: each pixel's green is the text's coverage.
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        // A negative height puts the top row first in memory, so the mask can step downwards with
        // a positive row_step.
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        // The pixels belong to the bitmap and go away with it; GdiFlush has to finish the drawing
        // before they are read directly.
        void* bits = nullptr;
        const UniqueObject bitmap(
            ::CreateDIBSection(dc_.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
        if (!bitmap) {
            return;
        }
        // The old bitmap is put back at the end because GDI does not delete a bitmap that is still
        // selected into a DC.
        const HGDIOBJ previous = ::SelectObject(dc_.get(), bitmap.get());
        ::SetBkMode(dc_.get(), TRANSPARENT);
        ::SetTextColor(dc_.get(), RGB(255, 255, 255));
        ::TextOutW(dc_.get(), 0, 0, text.data(), static_cast<int>(text.size()));
        ::GdiFlush();
        // A 32-bit DIB holds each pixel's blue, green, red and a spare byte.
        const CoverageMask green{.data = static_cast<const std::uint8_t*>(bits) + 1,
                                 .width = width,
                                 .rows = height,
                                 .column_step = 4,
                                 .row_step = std::ptrdiff_t{width} * 4};
        // Rows of four-byte pixels need no padding: a width of 56 gives a row_step of 224 bytes.
        BlendCoverage(target, x, y, green, colour);
        ::SelectObject(dc_.get(), previous);
    }

private:
    // Puts the first face that has every character of `text` into the DC;
    // the first one when none has.
    void SelectFaceFor(std::wstring_view text) const {
        std::vector<WORD> glyphs(text.size());
        for (const UniqueObject& font : fonts_) {
            if (!font) {
                continue;
            }
            ::SelectObject(dc_.get(), font.get());
            // Empty text or a failed glyph query settles for the font just selected.
            if (text.empty() ||
                ::GetGlyphIndicesW(dc_.get(), text.data(), static_cast<int>(text.size()),
                                   glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS) == GDI_ERROR) {
                return;
            }
            bool whole = true;
            for (const WORD glyph : glyphs) {
                // 0xFFFF is what GGI_MARK_NONEXISTING_GLYPHS stores for a character the font
                // lacks.
                whole = whole && glyph != 0xFFFF;
            }
            if (whole) {
                return;
            }
        }
        ::SelectObject(dc_.get(), fonts_.front().get());
    }

    UniqueDc dc_;
    int size_;
    // In order of trial; fonts_ holds the font for each name at the same index.
    std::vector<std::wstring> faces_;
    std::vector<UniqueObject> fonts_;
    int ascent_ = 0;
    int line_height_ = 0;
};

}  // namespace

// Gives null when there is no DC or no first font, so a caller never holds a font that failed to
// load.
std::unique_ptr<Font> Font::CreateDefault(int pixel_size) {
    auto font = std::make_unique<GdiFont>(pixel_size);
    if (!font->Load()) {
        return nullptr;
    }
    return font;
}

}  // namespace platform
