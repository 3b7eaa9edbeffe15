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

// Each test gets a dialog of its own. The ASSERT in SetUp keeps the test body from running when
// the window cannot be created, which is why window() may dereference GetWindow() without a check.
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

// Messages are handed straight to OnUpdateNotify here, without the queue, so their effect can be
// checked on the next line. The text must reach both the member and the control, even though the
// control is hidden afterwards.
TEST_F(ChannelTest, StatusTextReplacesTheLineAndHidesItsHolder) {
    dlg.OnUpdateNotify(StatusTextMessage(L"正在建立网络连接"));
    EXPECT_EQ(dlg.m_strStatus, L"正在建立网络连接");
    EXPECT_EQ(window().ControlText(CQuorvinDlg::IDC_STATUS), L"正在建立网络连接");
    EXPECT_FALSE(window().IsControlVisible(CQuorvinDlg::IDC_STATUS));
    EXPECT_TRUE(window().IsControlVisible(CQuorvinDlg::IDC_COUNTER));

    // Empty and missing texts leave the line as it was.
    dlg.OnUpdateNotify(StatusTextMessage(L""));
    // This message is filled in by hand so that it carries no text at all, unlike the one above,
    // whose text exists but is empty. The handler has to tell both from a real text before it
    // replaces the line.
    platform::PostedMessage missing;
    missing.message = WM_UPDATE_NOTIFY;
    missing.param = NOTIFY_STATUS_TEXT;
    dlg.OnUpdateNotify(missing);
    EXPECT_EQ(dlg.m_strStatus, L"正在建立网络连接");
}

TEST_F(ChannelTest, ErrorCodeShowsTheNumberWithAFullWidthColon) {
    dlg.OnUpdateNotify(NumberMessage(NOTIFY_ERROR_CODE, 0));
    // The escape \xFF1A is the same full-width colon that is typed out below. The space after it
    // also ends the escape, which would otherwise take in the digit 0. Code 0 is shown like any
    // other number and does not count as "no error".
    EXPECT_EQ(dlg.m_strStatus, L"错误码\xFF1A 0");
    dlg.OnUpdateNotify(NumberMessage(NOTIFY_ERROR_CODE, 404));
    EXPECT_EQ(window().ControlText(CQuorvinDlg::IDC_STATUS), L"错误码： 404");
}

TEST_F(ChannelTest, ProgressMovesTheHiddenControlAndThePainter) {
    // The painter draws at least a sliver: 0 is stored as 1.
    dlg.OnUpdateNotify(NumberMessage(NOTIFY_PROGRESS, 0));
    EXPECT_EQ(window().ProgressPos(CQuorvinDlg::IDC_PROGRESS), 0);
    EXPECT_EQ(dlg.m_pProgressPainter->m_nValue, 1);
    dlg.OnUpdateNotify(NumberMessage(NOTIFY_PROGRESS, 100));
    // The position is set although the control stays hidden; at 100 the control and the painter
    // agree, and they differ only at 0.
    EXPECT_EQ(window().ProgressPos(CQuorvinDlg::IDC_PROGRESS), 100);
    EXPECT_EQ(dlg.m_pProgressPainter->m_nValue, 100);
    EXPECT_FALSE(window().IsControlVisible(CQuorvinDlg::IDC_PROGRESS));
}

TEST_F(ChannelTest, CounterTextReplacesTheCounterLine) {
    dlg.OnUpdateNotify(CounterMessage(8192, 8193));
    EXPECT_EQ(dlg.m_strCounter, L"8192/8193");
    EXPECT_EQ(window().ControlText(CQuorvinDlg::IDC_COUNTER), L"8192/8193");
    EXPECT_FALSE(window().IsControlVisible(CQuorvinDlg::IDC_COUNTER));
    // Past 4 GiB, and without an announced length.
    dlg.OnUpdateNotify(CounterMessage(5368709120, 6442450944));
    // 5368709120 is 5 GiB. Cut to 32 bits it would come out as 1073741824, so this fails if a
    // count is narrowed anywhere between the message and the text.
    EXPECT_EQ(dlg.m_strCounter, L"5368709120/6442450944");
    dlg.OnUpdateNotify(CounterMessage(16384, std::nullopt));
    // Without a total the slash is left out as well, and the longer text of the message before is
    // replaced completely.
    EXPECT_EQ(dlg.m_strCounter, L"16384");
}

TEST_F(ChannelTest, TransferStateAndUnknownCodesChangeNothing) {
    dlg.OnUpdateNotify(NumberMessage(NOTIFY_TRANSFER_STATE, 1));
    // The casts make codes that the dialog does not know. It must pass over them and their number
    // 5 without touching a text or hiding a control.
    dlg.OnUpdateNotify(NumberMessage(static_cast<NotifyCode>(0), 5));
    dlg.OnUpdateNotify(NumberMessage(static_cast<NotifyCode>(7), 5));
    EXPECT_EQ(dlg.m_strStatus, L"点击开始, 进行更新");
    EXPECT_EQ(dlg.m_strCounter, L"");
    EXPECT_TRUE(window().IsControlVisible(CQuorvinDlg::IDC_STATUS));
}

// The worker posts while this thread may not yet have entered the loop, so early messages wait in
// the queue. The quit message is posted last, and since order is kept, everything before it has
// been handled when RunModalLoop returns.
TEST_F(ChannelTest, PostsFromAWorkerArriveInOrderAndTheQuitMessageEndsTheLoop) {
    static constexpr int kPosts = 20000;
    const platform::WindowHandle hwnd = dlg.GetSafeHwnd();
    // The handle is captured by value, so the worker does not touch the dialog object itself.
    std::thread worker([hwnd] {
        for (int i = 1; i <= kPosts; ++i) {
            PostBodyProgress(hwnd, i, kPosts);
        }
        PostStatusText(hwnd, L"done");
        platform::PostMessage(hwnd, platform::kQuitMessage, 0);
    });
    // A loop ended by the quit message returns -1, unlike one ended by EndDialog, which returns
    // the code it was given.
    EXPECT_EQ(dlg.RunModalLoop(), -1);
    worker.join();
    // The last progress call has i equal to kPosts, so the counter reads 20000/20000 and the
    // position is 100. A lost or late message would leave an earlier value here.
    EXPECT_EQ(dlg.m_strCounter, L"20000/20000");
    EXPECT_EQ(dlg.m_strStatus, L"done");
    EXPECT_EQ(window().ProgressPos(CQuorvinDlg::IDC_PROGRESS), 100);
}

TEST_F(ChannelTest, TheCancelCommandEndsTheDialog) {
    PostStatusText(dlg.GetSafeHwnd(), L"x");
    // The dialog is ended before its loop has started. The request must be remembered, so that the
    // loop returns the given command instead of waiting for more messages.
    dlg.EndDialog(platform::kCancelCommand);
    EXPECT_EQ(dlg.RunModalLoop(), platform::kCancelCommand);
}

TEST(Channel, PostsToAWindowThatIsGoneFailAndFreeThePayload) {
    // The handle is kept outside the inner block so that it can still be used after the dialog has
    // been destroyed.
    platform::WindowHandle hwnd = 0;
    {
        CQuorvinDlg dlg;
        ASSERT_TRUE(dlg.Create());
        hwnd = dlg.GetSafeHwnd();
        // Left in the queue: freed with the window.
        EXPECT_TRUE(PostStatusText(hwnd, L"pending"));
        EXPECT_TRUE(PostDownloadResult(hwnd, "VERSION_FILE"));
    }
    // From here on the handle names a destroyed window. A failed post has no receiver to free its
    // payload, so the posting side has to do it.
    EXPECT_FALSE(PostStatusText(hwnd, L"too late"));
    EXPECT_FALSE(PostNumber(hwnd, NOTIFY_PROGRESS, 5));
    EXPECT_FALSE(PostStatusText(0, L"nowhere"));
}

// The queue keeps each poster's order while several threads post at once.
TEST(Channel, EachPostersOrderIsKeptUnderLoad) {
    // The recorder takes the dialog's place as receiver, so the code field is free to carry the
    // index of the posting thread. Indexes 0 to 3 select one of the four lists in seen.
    struct Recorder final : platform::WindowEvents {
        void OnPaint() override {}
        void OnCommand(int) override {}
        void OnPosted(const platform::PostedMessage& message) override {
            if (message.message == WM_UPDATE_NOTIFY) {
                seen[message.param].push_back(NotifyNumber(message));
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
        // The index t is captured by value because the loop goes on changing it while the threads
        // run; everything else is shared by reference.
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                PostNumber(window->Handle(), static_cast<NotifyCode>(t), i);
            }
            // Each thread counts itself only after its last post, and exactly one of them sees the
            // count reach 4. Its quit message therefore comes after all 40000 numbers.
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
        // The size is asserted first so that the index below stays in range. Only the order within
        // one thread is checked; how the four threads mix is left open.
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i) {
            ASSERT_EQ(seen[i], i);
        }
    }
}
