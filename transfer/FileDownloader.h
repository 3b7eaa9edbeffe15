#pragma once
// The one download worker: fetches one file at a time over HTTP(S) into a
// given path on a background thread and reports to a window through the
// status channel.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "platform/http.h"
#include "platform/window.h"
#include "transfer/PackagePatch.h"
#include "transfer/Timing.h"
#include "transfer/Verification.h"
#include "transfer/WorkerThread.h"

// Hears of a download's body as it arrives, and may take parts of it over
// (a package that unpacks while it arrives, for instance): the body's file
// leaves a gap for those. Called on the download worker's thread.
class DownloadSink {
public:
    // What became of the front of the bytes offered.
    struct Portion {
        std::size_t size = 0;  // how many bytes, at least one
        bool taken = false;    // the sink took them over: the file need not hold them
    };
    // The next bytes of the body, before they are stored; what the portion
    // leaves is offered again.
    virtual Portion OnArrived(const char* data, std::size_t size) = 0;
    // The body has ended: kept at the destination after its check, or not
    // kept (null).
    virtual void OnFinished(const VerifiedDownload* kept) = 0;

protected:
    ~DownloadSink() = default;
};

// Of a package whose version did not change: its installed files are
// looked at before anything is fetched, and it is fetched again only when the
// record of what was installed tells of one that is gone or changed.
struct InstalledCheck {
    std::wstring folder;  // the game folder, a full path
    // A file whose time alone changed is read (the manifest vouches for each
    // entry's digest); otherwise sizes alone count.
    bool readChanged = false;
};

class CFileDownloader {
public:
    static CFileDownloader* GetInstance();
    // Stops a running transfer, waits for its worker and destroys the record.
    static void ReleaseInstance();

    CFileDownloader();
    ~CFileDownloader();
    CFileDownloader(const CFileDownloader&) = delete;
    CFileDownloader& operator=(const CFileDownloader&) = delete;

    // Starts a worker that fetches `url` into `savePath` and reports to
    // `notifyWnd`, ending with the download result for `key`. A body that
    // fails `check` fails the download and is not kept. `sink`, when given,
    // hears of the body as it arrives. With `patch`, the package at `url`
    // patches the installed one where the server serves ranges, and is
    // downloaded whole only where it does not (CPackagePatch). With
    // `installed`, when the package's installed files are all in place,
    // nothing is fetched and the download ends as a patch that found nothing
    // to fetch, without a word to the window. True when a worker was started.
    bool Download(const std::wstring& url, const std::wstring& savePath, const std::string& key,
                  platform::WindowHandle notifyWnd, const DownloadCheck& check = {},
                  std::shared_ptr<DownloadSink> sink = nullptr,
                  std::optional<PatchTerms> patch = std::nullopt,
                  std::optional<InstalledCheck> installed = std::nullopt);
    // True while the last started worker has not ended.
    bool IsDownloading() const;

    std::wstring m_strUrl;
    std::wstring m_strSavePath;
    platform::WindowHandle m_hNotifyWnd = 0;
    // 0 no response (yet), 200 success so far, 1 body incomplete or not
    // stored, otherwise the HTTP status received.
    std::uint32_t m_nStatusCode = 0;
    std::string m_strKey;
    DownloadCheck m_check;
    std::shared_ptr<DownloadSink> m_pSink;
    std::optional<PatchTerms> m_patch;
    std::optional<InstalledCheck> m_installed;
    MinimumRate m_minimumRate = kMinimumRate;
    // The last download, once it was kept after its check; none while a
    // download runs and after one that was not kept.
    std::optional<VerifiedDownload> m_verified;
    // The last download patched the installed package instead of fetching it
    // whole: whether every entry of it is in place, as an unpacking would
    // say. None while a download runs, and after any other.
    std::optional<bool> m_patched;
    // The last worker started; empty until the first request.
    std::unique_ptr<CWorkerThread> m_pThread;

private:
    static void DownloadThreadProc(CFileDownloader* pDownloader);
    // One transfer; true once the destination file was written.
    bool RunDownload();

    // Null when the system's HTTP client cannot be set up.
    const std::unique_ptr<platform::HttpClient> m_pHttp;
    // Set when the record goes away during a transfer.
    std::atomic<bool> m_bStop{false};
};
