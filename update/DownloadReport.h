#pragma once
// Turns what a download tells (transfer/DownloadEvents.h) into the window's
// status messages, with the texts of update/StatusTexts.h, in the order the
// window expects: the connecting text and code 3 with 0 when the worker
// begins; the answer's text, counters and percentages, and the
// incomplete-body text as it goes; then code 2 (when it failed), code 3 with
// 1, and code 6 with the result last. It keeps the download's result for the
// update chain, which takes it once the window has handled code 6 and the
// worker has ended.
#include <mutex>
#include <optional>

#include "platform/window.h"
#include "transfer/DownloadEvents.h"

class DownloadReport final : public DownloadEvents {
public:
    // The window that is told of the next download; set only while none runs.
    void SetWindow(platform::WindowHandle window) { m_hWindow = window; }
    platform::WindowHandle Window() const { return m_hWindow; }

    void OnRefused() override;
    void OnBegun() override;
    void OnConnected() override;
    void OnReading() override;
    void OnProgress(std::uint64_t done, std::optional<std::uint64_t> total) override;
    void OnCutShort(const std::wstring& fileName, std::uint64_t announced,
                    std::uint64_t received) override;
    void OnFinished(DownloadResult result) override;

    // The result of the last download that ended; none once taken.
    std::optional<DownloadResult> TakeResult();

private:
    platform::WindowHandle m_hWindow = 0;
    bool m_bBegun = false;  // only on the worker's thread
    std::mutex m_lock;
    std::optional<DownloadResult> m_result;  // guarded by m_lock
};
