// The skinned launcher window: its outline, its buttons and what each paint
// presents, checked pixel by pixel on the headless backend.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "picture_support.h"
#include "platform/font.h"
#include "platform/headless/headless.h"
#include "update/StatusChannel.h"
#include "window/Image.h"
#include "window/QuorvinDlg.h"
#include "window/WindowShape.h"
#include "window/resource.h"
#include "window_support.h"

namespace {

using platform::MakePixel;
using platform::Pixel;

constexpr Pixel kTextColour = MakePixel(224, 175, 98);
constexpr platform::Rect kStatusBox = {48, 132, 373, 28};  // control 1002

// What a paint without any text gives: background, track and the first
// `fill_width` columns of the fill.
platform::Surface Composed(const CProgressPainter& painter, int fill_width) {
    CImage background;
    EXPECT_TRUE(background.LoadFromResource(IDB_BACKGROUND));
    platform::Surface picture(570, 269, MakePixel(255, 255, 255));
    background.Draw(picture, 0, 0, {0, 0, 570, 269});
    // The fill lies two pixels inside the track on each side: 468 by 25 at (50, 180) leaves 464 by
    // 21 at (52, 182). Both images come from the painter itself, so a comparison checks where and
    // how wide they are drawn, not what they show.
    painter.m_imgTrack.Draw(picture, 50, 180, {0, 0, 468, 25});
    painter.m_imgFill.Draw(picture, 52, 182, {0, 0, fill_width, 21});
    return picture;
}

class SkinTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Taking the texts empties the list, so a message box from an earlier test is not blamed
        // on this window.
        platform::headless::TakeMessageBoxTexts();
        ASSERT_TRUE(dlg.Create());
    }

    // Empties the status line, as no status message can.
    void ClearStatus() {
        dlg.m_strStatus.clear();
        dlg.UpdateData();
    }

    CQuorvinDlg dlg;
};

}  // namespace

TEST(WindowOutline, LeavesOutExactlyTheKeyColour) {
    // The key colour is (58, 58, 58). Its neighbours differ by one in a single channel and have to
    // stay in the outline, so a match with any tolerance would fail.
    const std::vector<std::vector<Pixel>> rows = {
        {MakePixel(58, 58, 58), MakePixel(58, 58, 59), MakePixel(59, 58, 58),
         MakePixel(58, 59, 58)},
        {MakePixel(0, 0, 0), MakePixel(58, 58, 58), MakePixel(57, 58, 58), MakePixel(58, 58, 58)},
    };
    CImage picture;
    ASSERT_TRUE(picture.LoadBmp(test::MakeBmp(4, 24, false, rows)));
    // One byte per pixel, row by row, 0 for left out: the first row gives 0 1 1 1, the second 1 0
    // 1 0.
    EXPECT_EQ(WindowOutline(picture), (std::vector<std::uint8_t>{0, 1, 1, 1, 1, 0, 1, 0}));
}

TEST_F(SkinTest, TheWindowTakesTheBackgroundsSizeAndOutline) {
    const platform::headless::WindowState state = platform::headless::CurrentWindow();
    EXPECT_EQ(state.bounds, (platform::Rect{0, 0, 570, 269}));
    ASSERT_EQ(state.shape_width, 570);
    ASSERT_EQ(state.shape_height, 269);
    CImage background;
    ASSERT_TRUE(background.LoadFromResource(IDB_BACKGROUND));
    EXPECT_EQ(state.shape, WindowOutline(background));
    // The corners lie outside the decorated outline, the middle inside.
    EXPECT_EQ(state.shape.front(), 0);
    EXPECT_EQ(state.shape.back(), 0);
    // Rows are 570 bytes long, so this is the pixel at x 285, y 135.
    EXPECT_EQ(state.shape[135 * 570 + 285], 1);
    EXPECT_TRUE(platform::headless::TakeMessageBoxTexts().empty());
}

TEST_F(SkinTest, TheHiddenButtonsHoldTheirBitmaps) {
    const Pixel white = MakePixel(255, 255, 255);
    struct Case {
        const CButtonST& button;
        int width;
        int height;
    };
    for (const Case& c : {Case{dlg.m_btnStart, 84, 33}, Case{dlg.m_btnClose, 40, 44}}) {
        for (const CImage* image : {&c.button.BitmapIn(), &c.button.BitmapOut()}) {
            EXPECT_EQ(image->GetWidth(), c.width);
            EXPECT_EQ(image->GetHeight(), c.height);
        }
        EXPECT_EQ(c.button.TransparentIn(), white);
        EXPECT_EQ(c.button.TransparentOut(), white);
    }
}

TEST_F(SkinTest, EmptyTextsDrawNothing) {
    ClearStatus();
    const platform::Surface picture = test::NextPicture(dlg);
    ASSERT_EQ(picture.width, 570);
    // Four columns are what a value of 1 gives: 1 * 464 / 100 is 4 in whole numbers.
    EXPECT_EQ(test::Differences(picture, Composed(*dlg.m_pProgressPainter, 4)), platform::Rect{});
}

TEST_F(SkinTest, TheStatusControlShowsItsTextUntilTheFirstChange) {
    // The status box covers rows 132 to 159 and the painted line starts at row 156, so the two
    // overlap. Comparing only down to 156 keeps the painted text out of the result.
    const platform::Surface composed = Composed(*dlg.m_pProgressPainter, 4);
    // Rows above the painted status line belong to the control's copy only.
    const platform::Rect first = test::Differences(test::NextPicture(dlg), composed, 156);
    EXPECT_NE(first, platform::Rect{});
    // With both the first and the last corner inside the box, the whole changed area is.
    EXPECT_TRUE(kStatusBox.Contains(first.x, first.y));
    EXPECT_TRUE(kStatusBox.Contains(first.x + first.width - 1, first.y + first.height - 1));

    dlg.OnUpdateNotify(StatusTextMessage(L"正在建立网络连接"));
    EXPECT_EQ(test::Differences(test::NextPicture(dlg), composed, 156), platform::Rect{});
}

TEST_F(SkinTest, TextLinesAreDrawnAtTheirPlaceInTheirColourOnOneLine) {
    // The limits below are measured with this font, so they hold only while the painter draws in
    // the same face and size.
    const auto font = platform::Font::CreateDefault(16);
    ASSERT_TRUE(font);
    ClearStatus();
    const platform::Surface empty = test::NextPicture(dlg);

    dlg.OnUpdateNotify(StatusTextMessage(L"第一行\r\n第二行"));
    const platform::Surface status = test::NextPicture(dlg);
    const platform::Rect line = test::Differences(status, empty);
    EXPECT_GE(line.x, 181);
    EXPECT_GE(line.y, 156);
    EXPECT_LE(line.y + line.height, 156 + font->LineHeight());
    // What follows the line break is drawn to the right, on the same line.
    EXPECT_GT(line.x + line.width, 181 + font->TextWidth(L"第一行\r\n"));
    int in_colour = 0;
    for (std::size_t i = 0; i < status.pixels.size(); ++i) {
        // Only pixels that changed and have exactly the text colour count. A shade blended at a
        // glyph's edge would not, hence a lower limit and no exact number.
        in_colour += status.pixels[i] != empty.pixels[i] && status.pixels[i] == kTextColour;
    }
    EXPECT_GT(in_colour, 20);

    dlg.OnUpdateNotify(CounterMessage(1024, 4096));
    // Compared with the picture that already has the status line, so that line cancels out and
    // only the counter is left.
    const platform::Rect counter = test::Differences(test::NextPicture(dlg), status);
    EXPECT_GE(counter.x, 220);
    EXPECT_GE(counter.y, 220);
    EXPECT_LE(counter.y + counter.height, 220 + font->LineHeight());
}

TEST_F(SkinTest, TheFillShowsValueTimes464Over100Columns) {
    ClearStatus();
    CProgressPainter& painter = *dlg.m_pProgressPainter;
    // Each paint is asked for by a new counter text, drawn below row 215.
    constexpr int kAboveCounter = 215;
    // Set straight in the painter, which asks for no paint; the counter message after it does.
    painter.m_nValue = 0;
    dlg.OnUpdateNotify(CounterMessage(0, std::nullopt));
    const platform::Surface without_fill = test::NextPicture(dlg);
    EXPECT_EQ(test::Differences(without_fill, Composed(painter, 0), kAboveCounter),
              platform::Rect{});

    struct Case {
        int value;
        int width;
    };
    // The product is taken before the division: 99 * 464 / 100 is 45936 / 100, cut down to 459.
    // Dividing first would give 0 for each value below 100.
    for (const Case c : {Case{1, 4}, Case{50, 232}, Case{99, 459}, Case{100, 464}}) {
        dlg.OnUpdateNotify(NumberMessage(NOTIFY_PROGRESS, c.value));
        // The value doubles as the counter, so the text is new each time and a paint follows. It
        // has to come after the progress message, or the picture would show the old fill.
        dlg.OnUpdateNotify(CounterMessage(c.value, std::nullopt));
        const platform::Surface picture = test::NextPicture(dlg);
        EXPECT_EQ(test::Differences(picture, Composed(painter, c.width), kAboveCounter),
                  platform::Rect{})
            << c.value;
        // Against the picture without a fill, the difference is the fill's own rectangle, which
        // also shows where it starts.
        const platform::Rect fill = test::Differences(picture, without_fill, kAboveCounter);
        EXPECT_EQ(fill.x, 52);
        EXPECT_EQ(fill.width, c.width) << c.value;
        if (c.value == 100) {
            EXPECT_EQ(fill, (platform::Rect{52, 182, 464, 21}));
        }
    }
}
