#pragma once
// The one download worker: fetches one file at a time over HTTP(S) into a
// given path on a background thread, and tells the request's events how it
// goes (transfer/DownloadEvents.h).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/WorkerThread.h"
#include "platform/http.h"
#include "transfer/DownloadEvents.h"
#include "transfer/DownloadRequest.h"

class WholeDownload;

class CFileDownloader {
public:
    static CFileDownloader* GetInstance();
    // Stops a running transfer, waits for its worker and destroys the instance.
    static void ReleaseInstance();

    CFileDownloader();
    ~CFileDownloader();
    CFileDownloader(const CFileDownloader&) = delete;
    CFileDownloader& operator=(const CFileDownloader&) = delete;

    // Starts a worker that fetches the request's URL into its save path on
    // its terms and tells its events, ending with OnFinished. A request
    // without events starts nothing; one made while a worker runs is refused
    // (OnRefused), and the running transfer goes on undisturbed. True when a
    // worker was started.
    bool Download(DownloadRequest request);
    // True while the last started worker has not ended.
    bool IsDownloading() const;

    // The current or last request, and how it went (kStatusOk so far, or as
    // the window's error code tells it).
    const DownloadRequest& Request() const { return m_request; }
    std::uint32_t m_nStatusCode = kStatusNoAnswer;
    // The last worker started; empty until the first request.
    std::unique_ptr<CWorkerThread> m_pThread;

private:
    static void DownloadThreadProc(CFileDownloader* pDownloader);
    // One transfer; true once the destination file was written.
    bool RunDownload();
    // Fetches the file, patching the installed package where the terms say.
    void Fetch(DownloadResult& result);
    void Patch(WholeDownload& whole, DownloadResult& result);

    DownloadRequest m_request;
    // Null when the system's HTTP client cannot be set up.
    const std::unique_ptr<platform::HttpClient> m_pHttp;
    // Set when the instance goes away during a transfer.
    std::atomic<bool> m_bStop{false};
};
