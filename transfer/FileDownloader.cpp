#include "transfer/FileDownloader.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "patch/InstalledFiles.h"
#include "patch/PackagePatch.h"
#include "patch/PatchPlan.h"
#include "transfer/WholeDownload.h"

namespace {

// A patch's progress is reported in steps of this many bytes, as a body's is.
constexpr std::uint64_t kChunkSize = 8192;
using Clock = std::chrono::steady_clock;

std::unique_ptr<CFileDownloader> g_instance;

// Passes a patch's progress on to the download's events, as a whole
// download's body: the bytes are those that the patch reads, then those it
// fetches.
class PatchReport final : public PatchProgress {
public:
    PatchReport(DownloadEvents& events, std::uint32_t& status)
        : m_events(events), m_nStatus(status) {}

    void OnAnswered() override {
        m_nStatus = kStatusOk;
        m_events.OnConnected();
    }

    // The bar goes over the bytes read, with a text of its own.
    void OnRead(std::uint64_t read, std::uint64_t total) override {
        if (!m_bReading) {
            m_bReading = true;
            m_bBegun = false;
            m_events.OnReading();
        }
        Report(read, total);
    }

    // Then over the bytes fetched.
    void OnFetched(std::uint64_t fetched, std::uint64_t total) override {
        if (m_bReading) {
            m_bReading = false;
            m_bBegun = false;
            m_events.OnConnected();
        }
        Report(fetched, total);
    }

private:
    // The first figure, then each further chunk, and the last.
    void Report(std::uint64_t done, std::uint64_t total) {
        const bool due = !m_bBegun || done - m_nReported >= kChunkSize ||
                         (done == total && m_nReported != total);
        if (due) {
            m_bBegun = true;
            m_nReported = done;
            m_events.OnProgress(done, total);
        }
    }

    DownloadEvents& m_events;
    std::uint32_t& m_nStatus;
    bool m_bReading = false;
    bool m_bBegun = false;
    std::uint64_t m_nReported = 0;
};

}  // namespace

CFileDownloader* CFileDownloader::GetInstance() {
    if (!g_instance) {
        g_instance = std::make_unique<CFileDownloader>();
    }
    return g_instance.get();
}

void CFileDownloader::ReleaseInstance() {
    g_instance.reset();
}

CFileDownloader::CFileDownloader() : m_pHttp(platform::HttpClient::Create()) {}

CFileDownloader::~CFileDownloader() {
    // The worker uses the instance: it must end before the instance does.
    m_bStop.store(true);
    m_pThread.reset();
}

bool CFileDownloader::Download(DownloadRequest request) {
    if (request.events == nullptr) {
        return false;
    }
    if (IsDownloading()) {
        request.events->OnRefused();
        return false;
    }
    m_pThread.reset();
    m_request = std::move(request);
    m_nStatusCode = kStatusNoAnswer;
    try {
        m_pThread = std::make_unique<CWorkerThread>([this] { DownloadThreadProc(this); });
    } catch (const std::system_error&) {
        // No worker will report, so the request ends here as a failed download.
        m_request.terms.sink.reset();
        DownloadResult failed;
        failed.key = m_request.key;
        m_request.events->OnFinished(std::move(failed));
        return false;
    }
    return true;
}

bool CFileDownloader::IsDownloading() const {
    return m_pThread && !m_pThread->HasFinished();
}

void CFileDownloader::DownloadThreadProc(CFileDownloader* pDownloader) {
    if (pDownloader) {
        pDownloader->RunDownload();
    }
}

bool CFileDownloader::RunDownload() {
    DownloadEvents& events = *m_request.events;
    DownloadResult result;
    result.key = m_request.key;
    const std::optional<InstalledCheck>& installed = m_request.terms.installed;
    const Clock::time_point checking = Clock::now();
    const bool intact = installed && InstalledFilesIntact(installed->folder, m_request.key,
                                                          installed->readChanged, m_bStop);
    if (installed) {
        NotePatchStats(m_request.key + " checked_ms=" + MillisecondsOf(Clock::now() - checking) +
                       " intact=" + (intact ? "1" : "0"));
    }
    if (intact) {
        m_nStatusCode = kStatusOk;
        result.patched = true;
    } else {
        events.OnBegun();
        Fetch(result);
    }
    if (DownloadSink* const sink = m_request.terms.sink.get()) {
        sink->OnFinished(result.download ? &*result.download : nullptr);
        m_request.terms.sink.reset();
    }
    const bool written = result.download.has_value();
    result.status = m_nStatusCode;
    events.OnFinished(std::move(result));
    return written;
}

void CFileDownloader::Fetch(DownloadResult& result) {
    // A URL without a slash after its first character names no file and is
    // not fetched.
    const auto slash = m_request.url.rfind(L'/');
    if (slash == std::wstring::npos || slash == 0 || !m_pHttp) {
        return;
    }
    WholeDownload whole(m_request, *m_request.events);
    if (m_request.terms.patch) {
        Patch(whole, result);
    } else {
        result.download = whole.Run(*m_pHttp, m_bStop);
        m_nStatusCode = whole.Status();
    }
}

// Patches the installed package, or has `whole` download it whole where that
// is the only way.
void CFileDownloader::Patch(WholeDownload& whole, DownloadResult& result) {
    PatchTerms terms = *m_request.terms.patch;
    terms.minimumRate = m_request.terms.minimumRate;
    CPackagePatch patch(std::move(terms));
    PatchReport report(*m_request.events, m_nStatusCode);
    const CPackagePatch::Outcome outcome = patch.Run(*m_pHttp, whole, report, m_bStop);
    switch (outcome) {
        case CPackagePatch::Outcome::Whole:
            result.download = whole.Finish(patch.WholeResult());
            m_nStatusCode = whole.Status();
            return;
        case CPackagePatch::Outcome::Unpatchable:
            result.download = whole.Run(*m_pHttp, m_bStop);
            m_nStatusCode = whole.Status();
            return;
        case CPackagePatch::Outcome::Patched:
        case CPackagePatch::Outcome::NotWritten:
            m_nStatusCode = kStatusOk;
            result.patched = outcome == CPackagePatch::Outcome::Patched;
            return;
        case CPackagePatch::Outcome::Failed:
            m_nStatusCode = StatusOf(patch.Failure());
            if (patch.Cut()) {
                m_request.events->OnCutShort(whole.FileName(), patch.Asked(), patch.Fetched());
            }
            return;
    }
}
