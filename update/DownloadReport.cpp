#include "update/DownloadReport.h"

#include <utility>

#include "base/TextFormat.h"
#include "update/StatusChannel.h"
#include "update/StatusTexts.h"

void DownloadReport::OnRefused() {
    PostStatusText(m_hWindow, kBusyText);
}

void DownloadReport::OnBegun() {
    m_bBegun = true;
    PostStatusText(m_hWindow, kConnectingText);
    PostNumber(m_hWindow, NOTIFY_TRANSFER_STATE, 0);
}

void DownloadReport::OnConnected() {
    PostStatusText(m_hWindow, kConnectedText);
}

void DownloadReport::OnReading() {
    PostStatusText(m_hWindow, kCheckingText);
}

void DownloadReport::OnProgress(std::uint64_t done, std::optional<std::uint64_t> total) {
    PostBodyProgress(m_hWindow, done, total);
}

void DownloadReport::OnCutShort(const std::wstring& fileName, std::uint64_t announced,
                                std::uint64_t received) {
    PostStatusText(m_hWindow, FormatText(kIncompleteText, {fileName, announced, received}));
}

void DownloadReport::OnFinished(DownloadResult result) {
    if (!result.Succeeded()) {
        PostNumber(m_hWindow, NOTIFY_ERROR_CODE, static_cast<std::int32_t>(result.status));
    }
    if (std::exchange(m_bBegun, false)) {
        PostNumber(m_hWindow, NOTIFY_TRANSFER_STATE, 1);
    }
    std::string key = result.Succeeded() ? result.key : std::string();
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_result = std::move(result);
    }
    PostDownloadResult(m_hWindow, std::move(key));
}

std::optional<DownloadResult> DownloadReport::TakeResult() {
    const std::lock_guard<std::mutex> lock(m_lock);
    return std::exchange(m_result, std::nullopt);
}
