// The status message channel: what each code does to the window, and how
// posted messages and their payloads travel.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "update/StatusChannel.h"
#include "window/QuorvinDlg.h"

namespace {

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dlg.Create()); }

    const platform::Window& window() const { return *dlg.GetWindow(); }

    CQuorvinDlg dlg;
};

}  // namespace

TEST_F(ChannelTest, OpensWithTheStartTextAndHiddenButtons) {
    EXPECT_EQ(dlg.m_strStatus, L"点击开始, 进行更新");
    EXPECT_EQ(window().ControlText(CQuorvinDlg::IDC_STATUS), L"点击开始, 进行更新");
    EXPECT_TRUE(window().IsControlVisible(CQuorvinDlg::IDC_STATUS));
    EXPECT_TRUE(window().IsControlVisible(CQuorvinDlg::IDC_COUNTER));
    EXPECT_FALSE(window().IsControlVisible(CQuorvinDlg::IDC_START));
    EXPECT_FALSE(window().IsControlVisible(CQuorvinDlg::IDC_CLOSE));
    EXPECT_FALSE(window().IsControlVisible(CQuorvinDlg::IDC_PROGRESS));
}

TEST_F(ChannelTest, StatusTextReplacesTheLineAndHidesItsHolder) {
    dlg.OnUpdateNotify(NOTIFY_STATUS_TEXT, new std::wstring(L"正在建立网络连接"));
    EXPECT_EQ(dlg.m_strStatus, L"正在建立网络连接");
    EXPECT_EQ(window().ControlText(CQuorvinDlg::IDC_STATUS), L"正在建立网络连接");
    EXPECT_FALSE(window().IsControlVisible(CQuorvinDlg::IDC_STATUS));
    EXPECT_TRUE(window().IsControlVisible(CQuorvinDlg::IDC_COUNTER));

    // Empty and missing texts leave the line as it was.
    dlg.OnUpdateNotify(NOTIFY_STATUS_TEXT, new std::wstring());
    dlg.OnUpdateNotify(NOTIFY_STATUS_TEXT, nullptr);
    EXPECT_EQ(dlg.m_strStatus, L"正在建立网络连接");
}

TEST_F(ChannelTest, ErrorCodeShowsTheNumberWithAFullWidthColon) {
    dlg.OnUpdateNotify(NOTIFY_ERROR_CODE, new std::int32_t(0));
    EXPECT_EQ(dlg.m_strStatus, L"错误码\xFF1A 0");
    dlg.OnUpdateNotify(NOTIFY_ERROR_CODE, new std::int32_t(404));
    EXPECT_EQ(window().ControlText(CQuorvinDlg::IDC_STATUS), L"错误码： 404");
    dlg.OnUpdateNotify(NOTIFY_ERROR_CODE, nullptr);
    EXPECT_EQ(dlg.m_strStatus, L"错误码： 404");
}

TEST_F(ChannelTest, ProgressMovesTheHiddenControlAndThePainter) {
    // The painter draws at least a sliver: 0 is stored as 1.
    dlg.OnUpdateNotify(NOTIFY_PROGRESS, new std::int32_t(0));
    EXPECT_EQ(window().ProgressPos(CQuorvinDlg::IDC_PROGRESS), 0);
    EXPECT_EQ(dlg.m_pProgressPainter->m_nValue, 1);
    dlg.OnUpdateNotify(NOTIFY_PROGRESS, new std::int32_t(100));
    EXPECT_EQ(window().ProgressPos(CQuorvinDlg::IDC_PROGRESS), 100);
    EXPECT_EQ(dlg.m_pProgressPainter->m_nValue, 100);
    dlg.OnUpdateNotify(NOTIFY_PROGRESS, nullptr);
    EXPECT_EQ(dlg.m_pProgressPainter->m_nValue, 100);
    EXPECT_FALSE(window().IsControlVisible(CQuorvinDlg::IDC_PROGRESS));
}

TEST_F(ChannelTest, CounterTextReplacesTheCounterLine) {
    dlg.OnUpdateNotify(NOTIFY_COUNTER_TEXT, new std::wstring(L"8192/8193"));
    EXPECT_EQ(dlg.m_strCounter, L"8192/8193");
    EXPECT_EQ(window().ControlText(CQuorvinDlg::IDC_COUNTER), L"8192/8193");
    EXPECT_FALSE(window().IsControlVisible(CQuorvinDlg::IDC_COUNTER));
    dlg.OnUpdateNotify(NOTIFY_COUNTER_TEXT, new std::wstring());
    EXPECT_EQ(dlg.m_strCounter, L"8192/8193");
}

TEST_F(ChannelTest, TransferStateAndUnknownCodesChangeNothing) {
    dlg.OnUpdateNotify(NOTIFY_TRANSFER_STATE, new std::int32_t(1));
    dlg.OnUpdateNotify(0, nullptr);
    dlg.OnUpdateNotify(7, nullptr);
    EXPECT_EQ(dlg.m_strStatus, L"点击开始, 进行更新");
    EXPECT_EQ(dlg.m_strCounter, L"");
    EXPECT_TRUE(window().IsControlVisible(CQuorvinDlg::IDC_STATUS));
}

TEST_F(ChannelTest, PostsFromAWorkerArriveInOrderAndTheQuitMessageEndsTheLoop) {
    constexpr int kPosts = 20000;
    const platform::WindowHandle hwnd = dlg.GetSafeHwnd();
    std::thread worker([hwnd] {
        for (int i = 1; i <= kPosts; ++i) {
            PostCounterText(hwnd, std::to_wstring(i) + L"/" + std::to_wstring(kPosts));
            PostNumber(hwnd, NOTIFY_PROGRESS, i * 100 / kPosts);
        }
        PostStatusText(hwnd, L"done");
        platform::PostMessage(hwnd, platform::kQuitMessage, 0);
    });
    EXPECT_EQ(dlg.RunModalLoop(), -1);
    worker.join();
    EXPECT_EQ(dlg.m_strCounter, L"20000/20000");
    EXPECT_EQ(dlg.m_strStatus, L"done");
    EXPECT_EQ(window().ProgressPos(CQuorvinDlg::IDC_PROGRESS), 100);
}

TEST_F(ChannelTest, TheCancelCommandEndsTheDialog) {
    platform::PostMessage(dlg.GetSafeHwnd(), WM_UPDATE_NOTIFY, NOTIFY_STATUS_TEXT,
                          new std::wstring(L"x"),
                          [](void* p) { delete static_cast<std::wstring*>(p); });
    dlg.EndDialog(platform::kCancelCommand);
    EXPECT_EQ(dlg.RunModalLoop(), platform::kCancelCommand);
}

TEST(Channel, PostsToAWindowThatIsGoneFailAndFreeThePayload) {
    platform::WindowHandle hwnd = 0;
    {
        CQuorvinDlg dlg;
        ASSERT_TRUE(dlg.Create());
        hwnd = dlg.GetSafeHwnd();
        // Left in the queue: freed with the window.
        EXPECT_TRUE(PostStatusText(hwnd, L"pending"));
        EXPECT_TRUE(PostDownloadResult(hwnd, "VERSION_FILE"));
    }
    EXPECT_FALSE(PostStatusText(hwnd, L"too late"));
    EXPECT_FALSE(PostNumber(hwnd, NOTIFY_PROGRESS, 5));
    EXPECT_FALSE(PostStatusText(0, L"nowhere"));
}

// The queue keeps each poster's order while several threads post at once.
TEST(Channel, EachPostersOrderIsKeptUnderLoad) {
    struct Recorder final : platform::WindowEvents {
        void OnPaint() override {}
        void OnCommand(int) override {}
        void OnPosted(std::uint32_t message, std::uintptr_t param, void* payload) override {
            if (message == WM_UPDATE_NOTIFY) {
                std::unique_ptr<std::int32_t> value(static_cast<std::int32_t*>(payload));
                seen[param].push_back(*value);
            }
        }
        std::vector<std::int32_t> seen[4];
    } recorder;
    std::string error;
    auto window = platform::Window::Create(recorder, {0, 0, 10, 10}, &error);
    ASSERT_TRUE(window) << error;
    constexpr int kPerThread = 10000;
    std::vector<std::thread> posters;
    std::atomic<int> finished{0};
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                PostNotify(window->Handle(), static_cast<NotifyCode>(t),
                           std::make_unique<std::int32_t>(i));
            }
            if (++finished == 4) {
                platform::PostMessage(window->Handle(), platform::kQuitMessage, 0);
            }
        });
    }
    window->RunModal();
    for (auto& poster : posters) {
        poster.join();
    }
    for (const auto& seen : recorder.seen) {
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i) {
            ASSERT_EQ(seen[i], i);
        }
    }
}
