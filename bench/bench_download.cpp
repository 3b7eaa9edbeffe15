// One download through the launcher's download worker, for the benchmarks:
//
//   bench_download URL SAVE_PATH
//
// The window is headless and handles every status message the way a window
// must (it takes the texts over and frees them, and makes the counter's text)
// without drawing anything.
// Exits with 0 when the download succeeded, 1 otherwise.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/encoding.h"
#include "platform/window.h"
#include "transfer/FileDownloader.h"
#include "update/DownloadReport.h"
#include "update/StatusChannel.h"

namespace {

class Sink final : public platform::WindowEvents {
public:
    platform::Window* window = nullptr;
    bool succeeded = false;

    void OnPaint() override {}
    void OnCommand(int) override {}

    void OnPosted(const platform::PostedMessage& message) override {
        if (message.message != WM_UPDATE_NOTIFY) {
            return;
        }
        if (message.param == NOTIFY_DOWNLOAD_DONE) {
            Finish(std::unique_ptr<std::string>(static_cast<std::string*>(message.payload)));
        } else if (message.param == NOTIFY_STATUS_TEXT) {
            delete static_cast<std::wstring*>(message.payload);
        } else if (message.param == NOTIFY_COUNTER_TEXT) {
            counter = CounterText(message);
        }
    }

    std::wstring counter;

private:
    // As the update pipeline does, waits for the worker to end.
    void Finish(std::unique_ptr<std::string> key) {
        succeeded = !key->empty();
        while (CFileDownloader::GetInstance()->IsDownloading()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        window->EndModal(0);
    }
};

}  // namespace

int main(int argc, char** argv) {
    platform::InitLocale();
    if (argc != 3) {
        std::fputs("usage: bench_download URL SAVE_PATH\n", stderr);
        return 2;
    }
    Sink sink;
    std::string error;
    const auto window = platform::Window::Create(sink, {0, 0, 1, 1}, &error);
    if (!window) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    sink.window = window.get();
    DownloadReport report;
    report.SetWindow(window->Handle());
    DownloadRequest request;
    request.url = platform::Widen(argv[1]);
    request.savePath = platform::Widen(argv[2]);
    request.key = "BENCH";
    request.events = &report;
    if (!CFileDownloader::GetInstance()->Download(std::move(request))) {
        return 1;
    }
    window->RunModal();
    CFileDownloader::ReleaseInstance();
    return sink.succeeded ? 0 : 1;
}
