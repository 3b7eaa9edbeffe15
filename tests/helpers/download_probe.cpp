// Runs one download against a headless window and prints, one line each,
// every status message as the window handles it:
//
//   download_probe URL SAVE_PATH KEY [--second URL SAVE_PATH KEY] [--release-at BYTES]
//                  [--minimum-rate BYTES MILLISECONDS] [--taking BYTES]
//
//   started 0|1         what Download returned
//   post CODE VALUE     a handled message; texts in UTF-8 with \, CR and LF escaped
//   second 0|1          what the second Download returned (asked for once the
//                       first worker has reported its start)
//   released MS         the downloader was released during the transfer, once
//                       the counter showed BYTES, and that took MS milliseconds
//   peak_before BYTES   the process's peak memory before the download
//   peak BYTES          ... and at the end
//   sink kept|dropped   with --taking, how the body ended for a sink that took
//                       over every other run of BYTES bytes, the second first
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/encoding.h"
#include "platform/process.h"
#include "platform/window.h"
#include "transfer/FileDownloader.h"
#include "update/DownloadReport.h"
#include "update/StatusChannel.h"

namespace {

struct Request {
    std::wstring url;
    std::wstring savePath;
    std::string key;
};

void Print(std::string_view name, std::string_view value) {
    std::string line(name);
    line += ' ';
    for (const char c : value) {
        switch (c) {
            case '\\':
                line += "\\\\";
                break;
            case '\r':
                line += "\\r";
                break;
            case '\n':
                line += "\\n";
                break;
            default:
                line += c;
        }
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// Takes over every other run of the body's bytes, as a package stream takes
// over the data of the entries it unpacks.
class TakingSink final : public DownloadSink {
public:
    explicit TakingSink(std::uint64_t run) : m_run(run) {}

    Portion OnArrived(const char*, std::size_t size) override {
        const bool taken = (m_offset / m_run) % 2 == 1;
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, m_run - m_offset % m_run));
        m_offset += n;
        return {n, taken};
    }

    void OnFinished(const VerifiedDownload* kept) override {
        Print("sink", kept != nullptr ? "kept" : "dropped");
    }

private:
    const std::uint64_t m_run;
    std::uint64_t m_offset = 0;
};

// The request of `r`, told to `report`.
DownloadRequest RequestOf(const Request& r, DownloadReport& report) {
    DownloadRequest request;
    request.url = r.url;
    request.savePath = r.savePath;
    request.key = r.key;
    request.events = &report;
    return request;
}

class Probe final : public platform::WindowEvents {
public:
    Probe(const Request* second, std::uint64_t releaseAt)
        : m_second(second), m_releaseAt(releaseAt) {}

    platform::Window* window = nullptr;
    DownloadReport* report = nullptr;

    void OnPaint() override {}
    void OnCommand(int) override {}

    void OnPosted(const platform::PostedMessage& message) override {
        if (message.message != WM_UPDATE_NOTIFY) {
            return;
        }
        const std::uintptr_t code = message.param;
        const std::string name = "post " + std::to_string(code);
        switch (code) {
            case NOTIFY_STATUS_TEXT: {
                const std::unique_ptr<std::wstring> text(
                    static_cast<std::wstring*>(message.payload));
                Print(name, platform::ToUtf8(*text));
                break;
            }
            case NOTIFY_COUNTER_TEXT: {
                Print(name, platform::ToUtf8(CounterText(message)));
                if (m_releaseAt > 0 &&
                    static_cast<std::uint64_t>(message.values[0]) >= m_releaseAt) {
                    Release();
                }
                break;
            }
            case NOTIFY_ERROR_CODE:
            case NOTIFY_TRANSFER_STATE:
            case NOTIFY_PROGRESS: {
                const std::int32_t number = NotifyNumber(message);
                Print(name, std::to_string(number));
                if (code == NOTIFY_TRANSFER_STATE && number == 0 && m_second) {
                    const bool started =
                        CFileDownloader::GetInstance()->Download(RequestOf(*m_second, *report));
                    Print("second", started ? "1" : "0");
                }
                break;
            }
            case NOTIFY_DOWNLOAD_DONE: {
                const std::unique_ptr<std::string> key(static_cast<std::string*>(message.payload));
                Print(name, *key);
                // As the update pipeline does, wait for the worker to end.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (CFileDownloader::GetInstance()->IsDownloading() &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                window->EndModal(0);
                break;
            }
            default:
                break;
        }
    }

private:
    void Release() {
        const auto start = std::chrono::steady_clock::now();
        CFileDownloader::ReleaseInstance();
        const auto took = std::chrono::steady_clock::now() - start;
        Print("released",
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        window->EndModal(0);
        m_releaseAt = 0;
    }

    const Request* m_second;
    std::uint64_t m_releaseAt;
};

}  // namespace

int main(int argc, char** argv) {
    platform::InitLocale();
    if (argc < 4) {
        std::fputs(
            "usage: download_probe URL SAVE_PATH KEY [--second URL SAVE_PATH KEY]"
            " [--release-at BYTES] [--minimum-rate BYTES MILLISECONDS] [--taking BYTES]\n",
            stderr);
        return 2;
    }
    const Request first{platform::Widen(argv[1]), platform::Widen(argv[2]), argv[3]};
    // It outlives every download, the one released midway included.
    DownloadReport report;
    Request second;
    bool hasSecond = false;
    std::uint64_t releaseAt = 0;
    DownloadRequest request = RequestOf(first, report);
    for (int i = 4; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--second" && i + 3 < argc) {
            second = {platform::Widen(argv[i + 1]), platform::Widen(argv[i + 2]), argv[i + 3]};
            hasSecond = true;
            i += 3;
        } else if (option == "--release-at" && i + 1 < argc) {
            releaseAt = std::strtoull(argv[++i], nullptr, 10);
        } else if (option == "--minimum-rate" && i + 2 < argc) {
            request.terms.minimumRate = {
                std::strtoull(argv[i + 1], nullptr, 10),
                std::chrono::milliseconds(std::strtoll(argv[i + 2], nullptr, 10))};
            i += 2;
        } else if (option == "--taking" && i + 1 < argc) {
            request.terms.sink =
                std::make_shared<TakingSink>(std::strtoull(argv[++i], nullptr, 10));
        }
    }

    Probe probe(hasSecond ? &second : nullptr, releaseAt);
    std::string error;
    auto window = platform::Window::Create(probe, {0, 0, 1, 1}, &error);
    if (!window) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    probe.window = window.get();
    probe.report = &report;
    report.SetWindow(window->Handle());
    Print("peak_before", std::to_string(platform::PeakMemoryBytes()));
    const bool started = CFileDownloader::GetInstance()->Download(std::move(request));
    Print("started", started ? "1" : "0");
    if (started) {
        window->RunModal();
    }
    CFileDownloader::ReleaseInstance();
    Print("peak", std::to_string(platform::PeakMemoryBytes()));
    return 0;
}
