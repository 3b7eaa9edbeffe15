#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "platform/coverage_blend.h"
#include "platform/font.h"

namespace platform {

namespace {

struct Glyph {
    int left = 0;     // from the pen position to the bitmap's left edge
    int top = 0;      // from the baseline up to the bitmap's top edge
    int advance = 0;  // pen movement
    int width = 0;
    int rows = 0;
    // One byte per pixel, 0 to 255, without row padding: a pixel is found at row * width + column.
    std::vector<std::uint8_t> coverage;
};

// The file of the best sans-serif face that covers Chinese.
bool FindDefaultFace(std::string* file, int* index) {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn"));
    if (pattern == nullptr) {
        return false;
    }
    // FcFontMatch expects both substitutions first: the configuration's rules, then defaults for
    // whatever is still unset.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) {
        return false;
    }
    // Will point into match, so the text is copied out before match is destroyed. A pattern
    // without an index leaves face_index at 0, the file's first face.
    FcChar8* path = nullptr;
    int face_index = 0;
    const bool found = FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch;
    if (found) {
        *file = reinterpret_cast<const char*>(path);
        FcPatternGetInteger(match, FC_INDEX, 0, &face_index);
        *index = face_index;
    }
    FcPatternDestroy(match);
    return found;
}

class FreeTypeFont final : public Font {
public:
    // The face goes first, because closing the library frees its faces too. The null checks cover
    // a Load that failed halfway.
    ~FreeTypeFont() override {
        if (face_ != nullptr) {
            FT_Done_Face(face_);
        }
        if (library_ != nullptr) {
            FT_Done_FreeType(library_);
        }
    }

    bool Load(int pixel_size) {
        std::string file;
        int index = 0;
        if (!FindDefaultFace(&file, &index) || FT_Init_FreeType(&library_) != 0 ||
            FT_New_Face(library_, file.c_str(), index, &face_) != 0 ||
            FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(pixel_size)) != 0) {
            return false;
        }
        // FreeType's metrics are in 1/64 pixel and are rounded up here, so a fraction still gets
        // its pixel row: 705 becomes (705 + 63) >> 6 = 12.
        ascent_ = static_cast<int>((face_->size->metrics.ascender + 63) >> 6);
        line_height_ = static_cast<int>((face_->size->metrics.height + 63) >> 6);
        return true;
    }

    int LineHeight() const override { return line_height_; }
    int Ascent() const override { return ascent_; }

    int TextWidth(std::wstring_view text) const override {
        int width = 0;
        for (wchar_t c : text) {
            width += GlyphOf(c).advance;
        }
        return width;
    }

    void DrawText(Surface& target, int x, int y, std::wstring_view text,
                  Pixel colour) const override {
        int pen = x;
        const int baseline = y + ascent_;
        for (wchar_t c : text) {
            const Glyph& g = GlyphOf(c);
            const CoverageMask mask{
                .data = g.coverage.data(), .width = g.width, .rows = g.rows, .row_step = g.width};
            BlendCoverage(target, pen + g.left, baseline - g.top, mask, colour);
            pen += g.advance;
            if (pen >= target.width) {
                break;
            }
        }
    }

private:
    const Glyph& GlyphOf(wchar_t c) const {
        auto it = cache_.find(c);
        if (it != cache_.end()) {
            return it->second;
        }
        Glyph g;
        // A character that the face lacks gets index 0, the font's missing-glyph picture.
        const FT_UInt index = FT_Get_Char_Index(face_, static_cast<FT_ULong>(c));
        if (FT_Load_Glyph(face_, index, FT_LOAD_DEFAULT) == 0 &&
            FT_Render_Glyph(face_->glyph, FT_RENDER_MODE_NORMAL) == 0) {
            const FT_GlyphSlot slot = face_->glyph;
            const FT_Bitmap& bitmap = slot->bitmap;
            g.left = slot->bitmap_left;
            g.top = slot->bitmap_top;
            g.advance = static_cast<int>((slot->advance.x + 32) >> 6);
            g.width = static_cast<int>(bitmap.width);
            g.rows = static_cast<int>(bitmap.rows);
            g.coverage.resize(static_cast<std::size_t>(g.width) * g.rows);
            for (int row = 0; row < g.rows; ++row) {
                // Rows in the source may be padded: with width 5 and pitch 8, row 2 is read from
                // byte 16 and stored at 10.
                const unsigned char* source = bitmap.buffer + row * bitmap.pitch;
                std::copy(source, source + g.width, g.coverage.begin() + row * g.width);
            }
        }
        // A glyph that failed to render is cached too, empty and with advance 0, so it is not
        // tried again. References into the map stay valid when later glyphs are added.
        return cache_.emplace(c, std::move(g)).first->second;
    }

    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
    int ascent_ = 0;
    int line_height_ = 0;
    // Rendered glyphs, kept for the font's life: every repaint draws the same few.
    mutable std::unordered_map<wchar_t, Glyph> cache_;
};

}  // namespace

std::unique_ptr<Font> Font::CreateDefault(int pixel_size) {
    auto font = std::make_unique<FreeTypeFont>();
    if (!font->Load(pixel_size)) {
        return nullptr;
    }
    return font;
}

}  // namespace platform
