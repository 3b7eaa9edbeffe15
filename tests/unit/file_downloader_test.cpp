// The download worker's record and a worker's whole run for requests that
// reach no server. Transfers against a real server are tested by
// tests/system/test_download.py.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/encoding.h"
#include "transfer/FileDownloader.h"
#include "update/DownloadReport.h"
#include "update/StatusChannel.h"

namespace {

// A window that records what the worker posts until the download result.
class Recorder final : public platform::WindowEvents {
public:
    void OnPaint() override {}
    void OnCommand(int) override {}
    // Each update message is stored as its code and a printable value, so that a whole run can be
    // compared at once. For texts and keys the receiver owns the payload; the unique_ptr frees it
    // once it has been copied.
    void OnPosted(const platform::PostedMessage& message) override {
        if (message.message != WM_UPDATE_NOTIFY) {
            return;
        }
        const std::uintptr_t code = message.param;
        switch (code) {
            case NOTIFY_STATUS_TEXT: {
                const std::unique_ptr<std::wstring> text(
                    static_cast<std::wstring*>(message.payload));
                posts.emplace_back(code, platform::ToUtf8(*text));
                break;
            }
            case NOTIFY_COUNTER_TEXT:
                posts.emplace_back(code, platform::ToUtf8(CounterText(message)));
                break;
            case NOTIFY_DOWNLOAD_DONE: {
                const std::unique_ptr<std::string> key(static_cast<std::string*>(message.payload));
                posts.emplace_back(code, *key);
                // The download result is taken as the end of the run. Without this call RunModal
                // would go on waiting, since nothing else in the test ends it.
                window->EndModal(0);
                break;
            }
            default:
                posts.emplace_back(code, std::to_string(NotifyNumber(message)));
        }
    }

    // Not owned. It is set after the window exists, because creating the window already needs the
    // recorder, and it must be set before the loop runs.
    platform::Window* window = nullptr;
    std::vector<std::pair<std::uintptr_t, std::string>> posts;
};

// A request for `url` whose events go to `report`.
DownloadRequest RequestFor(const wchar_t* url, DownloadReport* report) {
    DownloadRequest request;
    request.url = url;
    request.savePath = L"/nowhere/file";
    request.key = "KEY";
    request.events = report;
    return request;
}

}  // namespace

TEST(FileDownloader, ARequestThatNobodyHearsOfStartsNothing) {
    CFileDownloader* downloader = CFileDownloader::GetInstance();
    EXPECT_EQ(downloader, CFileDownloader::GetInstance());
    EXPECT_FALSE(downloader->Download(RequestFor(L"http://127.0.0.1:1/file", nullptr)));
    EXPECT_EQ(downloader->m_pThread, nullptr);
    EXPECT_FALSE(downloader->IsDownloading());
    EXPECT_TRUE(downloader->Request().url.empty());
    CFileDownloader::ReleaseInstance();
}

TEST(FileDownloader, RequestsThatReachNoServerEndAsFailedDownloads) {
    // No file name after the last slash, and a port where nothing listens.
    for (const wchar_t* url : {L"nofilename", L"http://127.0.0.1:1/file"}) {
        SCOPED_TRACE(platform::ToUtf8(url));
        Recorder recorder;
        std::string error;
        auto window = platform::Window::Create(recorder, {0, 0, 1, 1}, &error);
        ASSERT_TRUE(window) << error;
        recorder.window = window.get();
        CFileDownloader* downloader = CFileDownloader::GetInstance();
        DownloadReport report;
        report.SetWindow(window->Handle());
        ASSERT_TRUE(downloader->Download(RequestFor(url, &report)));
        EXPECT_NE(downloader->m_pThread, nullptr);
        window->RunModal();
        const std::vector<std::pair<std::uintptr_t, std::string>> expected = {
            {NOTIFY_STATUS_TEXT, "正在建立网络连接"},
            {NOTIFY_TRANSFER_STATE, "0"},
            {NOTIFY_ERROR_CODE, "0"},
            {NOTIFY_TRANSFER_STATE, "1"},
            {NOTIFY_DOWNLOAD_DONE, ""},
        };
        EXPECT_EQ(recorder.posts, expected);
        EXPECT_EQ(downloader->m_nStatusCode, 0u);
        CFileDownloader::ReleaseInstance();
    }
}
