// Runs in a program whose resources lack the background (bitmap 155) and the
// progress track ("RCPNG" 10002), and hold bytes that are no PNG as "RCPNG"
// 10003: the pictures' owners must go on without them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/headless/headless.h"
#include "update/StatusChannel.h"
#include "window/ProgressPainter.h"
#include "window/QuorvinDlg.h"
#include "window/resource.h"
#include "window_support.h"

namespace {

constexpr int kUndecodablePng = 10003;

}  // namespace

TEST(MissingResource, LoadPngResourceFailsOnlyWithoutTheResource) {
    CImage image;
    ASSERT_TRUE(LoadPngResource(image, IDR_PNG_PROGRESS_FILL));
    EXPECT_FALSE(image.IsNull());
    EXPECT_FALSE(LoadPngResource(image, IDR_PNG_PROGRESS_TRACK));
    EXPECT_TRUE(image.IsNull());
    EXPECT_TRUE(LoadPngResource(image, kUndecodablePng));
    EXPECT_TRUE(image.IsNull());
}

TEST(MissingResource, ThePainterGoesOnWithoutTheTrack) {
    const CProgressPainter painter;
    EXPECT_TRUE(painter.m_imgTrack.IsNull());
    EXPECT_EQ(painter.m_imgTrack.GetWidth(), 0);
    EXPECT_EQ(painter.m_imgFill.GetWidth(), 464);
    EXPECT_EQ(painter.m_imgFill.GetHeight(), 21);
    EXPECT_EQ(painter.m_nValue, 1);
}

TEST(MissingResource, TheWindowReportsTheOutlineAndStillPaintsTheBar) {
    platform::headless::TakeMessageBoxTexts();
    CQuorvinDlg dlg;
    ASSERT_TRUE(dlg.Create());
    EXPECT_EQ(platform::headless::TakeMessageBoxTexts(),
              (std::vector<std::wstring>{L"加载位图失败！", L"选进设备描述表失败！"}));
    // The window keeps its size and its rectangle.
    const platform::headless::WindowState state = platform::headless::CurrentWindow();
    EXPECT_EQ(state.bounds, (platform::Rect{0, 0, 511, 212}));
    EXPECT_TRUE(state.shape.empty());

    dlg.m_strStatus.clear();
    dlg.UpdateData();
    dlg.OnUpdateNotify(NumberMessage(NOTIFY_PROGRESS, 100));
    const platform::Surface picture = test::NextPicture(dlg);
    ASSERT_EQ(picture.width, 511);
    // The fill colour where the background would be, and the fill over it.
    const platform::Pixel white = platform::MakePixel(255, 255, 255);
    platform::Surface expected(511, 212, white);
    dlg.m_pProgressPainter->m_imgFill.Draw(expected, 52, 182, {0, 0, 464, 21});
    EXPECT_EQ(test::Differences(picture, expected), platform::Rect{});
    EXPECT_NE(picture.At(285, 192), white);
}
