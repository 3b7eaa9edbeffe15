#include "transfer/FileDownloader.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/TextFormat.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "platform/module.h"
#include "transfer/PatchPlan.h"
#include "update/StatusChannel.h"

namespace {

constexpr wchar_t kConnectingText[] = L"正在建立网络连接";
constexpr wchar_t kConnectedText[] = L"网络连接建立成功, 正在进行下载";
constexpr wchar_t kIncompleteText[] = L"文件未下载完整, \r\n文件名:%s, 文件大小:%d, 已下载大小:%d";
constexpr wchar_t kBusyText[] = L"请等待之前的文件下载完毕, 再进行新的下载";
constexpr wchar_t kCheckingText[] = L"正在校验游戏文件, 请稍候";

// The body is reported in chunks of this size, each with its own counter and
// percentage.
constexpr std::size_t kChunkSize = 8192;
constexpr std::uint32_t kStatusOk = 200;
constexpr std::uint32_t kStatusNotStored = 1;
// A body of unknown length looks at the free space again after this many bytes.
constexpr std::uint64_t kSpaceCheckInterval = 4 << 20;
// The body goes to the file in writes of up to this size: the client hands
// it over in pieces of a few kilobytes, and the system takes far more time
// for each small write than for the bytes. Larger writes cost more again.
constexpr std::size_t kWriteSize = 256 * 1024;
using Clock = std::chrono::steady_clock;

std::unique_ptr<CFileDownloader> g_instance;

// One GET. The body is streamed into a temporary file beside the destination,
// which takes the destination's place only once the transfer has ended in a
// way that stores it; otherwise the destination stays as it was.
class Transfer final : public platform::HttpReceiver {
public:
    Transfer(CFileDownloader& record, std::wstring fileName)
        : m_record(record),
          m_strFileName(std::move(fileName)),
          m_rate(record.m_minimumRate),
          m_verifier(record.m_check) {}
    ~Transfer() {
        m_file.reset();
        if (!m_strTempPath.empty()) {
            platform::DeleteFile(m_strTempPath);
        }
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // The destination, once it holds what arrived and passed the check.
    std::optional<VerifiedDownload> Run(platform::HttpClient& client,
                                        const std::atomic<bool>& stop) {
        return Finish(client.Get(m_record.m_strUrl, *this, stop));
    }

    // The request that this transfer received ended with `result`.
    std::optional<VerifiedDownload> Finish(platform::HttpResult result) {
        if (!m_bBegun) {
            return std::nullopt;
        }
        // The server closed the connection before the announced length.
        const bool cut = result == platform::HttpResult::Cut && m_announced.has_value();
        if (result != platform::HttpResult::Complete && !cut) {
            m_record.m_nStatusCode = kStatusNotStored;
            return std::nullopt;
        }
        // The last chunk, shorter than the others.
        if (m_nReceived < m_nDelivered) {
            m_nReceived = m_nDelivered;
            PostBodyProgress(m_record.m_hNotifyWnd, m_nReceived, m_announced);
        }
        // What arrived of a body cut short is of no use, and the length it
        // claims could be anything: the destination stays as it was.
        if (cut) {
            m_record.m_nStatusCode = kStatusNotStored;
            PostStatusText(m_record.m_hNotifyWnd,
                           FormatText(kIncompleteText, {m_strFileName, *m_announced, m_nReceived}));
            return std::nullopt;
        }
        // Not what the manifest says it must be: never kept.
        std::optional<VerifiedDownload> verified = m_verifier.Verify(m_record.m_strSavePath);
        const bool endsInGap = m_nGap > 0;
        const bool stored = verified && SkipGap() && WritePending() &&
                            (!endsInGap || m_file->EndHere()) && m_file->Commit() &&
                            m_file->Close() &&
                            platform::RenameReplacing(m_strTempPath, m_record.m_strSavePath);
        if (!stored) {
            m_record.m_nStatusCode = kStatusNotStored;
            return std::nullopt;
        }
        m_strTempPath.clear();
        return verified;
    }

    const std::wstring& FileName() const { return m_strFileName; }

private:
    bool OnResponse(const platform::HttpAnswer& answer) override {
        m_record.m_nStatusCode = answer.status;
        if (answer.status != kStatusOk) {
            return false;
        }
        const std::optional<std::uint64_t> length = answer.length;
        m_bBegun = true;
        PostStatusText(m_record.m_hNotifyWnd, kConnectedText);
        m_announced = length;
        m_rate.Begin();
        // A body announced larger than allowed, or than the drive can take,
        // or of another size than it must have, is not begun.
        if (length && (!m_verifier.Admits(*length) || !HasRoomFor(*length))) {
            return false;
        }
        // The new file keeps the permissions of the one it replaces (a
        // program stays runnable).
        const unsigned mode = platform::PermissionBits(m_record.m_strSavePath).value_or(0644);
        m_file = platform::CreateTemporaryFileBeside(m_record.m_strSavePath, &m_strTempPath, mode);
        m_pending.reserve(kWriteSize);
        return m_file != nullptr;
    }

    bool OnBody(const char* data, std::size_t bytes) override {
        m_nDelivered += bytes;
        if (!m_verifier.Take(data, bytes) || !m_rate.Keeps(bytes)) {
            return false;
        }
        if (!m_announced && m_nDelivered >= m_nNextSpaceCheck) {
            if (!HasRoomFor(kSpaceCheckInterval)) {
                return false;
            }
            m_nNextSpaceCheck = m_nDelivered + kSpaceCheckInterval;
        }
        // The bytes go to the file as the client hands them over, but for
        // those that the sink takes over, and the window hears of every whole
        // chunk among them.
        if (!Store(data, bytes)) {
            return false;
        }
        while (m_nDelivered - m_nReceived >= kChunkSize) {
            m_nReceived += kChunkSize;
            PostBodyProgress(m_record.m_hNotifyWnd, m_nReceived, m_announced);
        }
        return true;
    }

    bool Store(const char* data, std::size_t bytes) {
        DownloadSink* const sink = m_record.m_pSink.get();
        if (sink == nullptr) {
            return Write(data, bytes);
        }
        while (bytes > 0) {
            const DownloadSink::Portion portion = sink->OnArrived(data, bytes);
            const std::size_t size = std::clamp<std::size_t>(portion.size, 1, bytes);
            // A gap grows until the next bytes to write: one move past it
            // instead of one for each piece of the body.
            if (portion.taken) {
                m_nGap += size;
            } else if (!SkipGap() || !Write(data, size)) {
                return false;
            }
            data += size;
            bytes -= size;
        }
        return true;
    }

    bool Write(const char* data, std::size_t size) {
        if (m_pending.size() + size > kWriteSize && !WritePending()) {
            return false;
        }
        if (size >= kWriteSize) {
            return m_file->Write(data, size);
        }
        m_pending.insert(m_pending.end(), data, data + size);
        return true;
    }

    bool WritePending() {
        const bool written = m_pending.empty() || m_file->Write(m_pending.data(), m_pending.size());
        m_pending.clear();
        return written;
    }

    // What waits to be written comes before the gap.
    bool SkipGap() {
        const std::uint64_t gap = std::exchange(m_nGap, 0);
        return gap == 0 || (WritePending() && m_file->Skip(gap));
    }

    // Whether the drive of the destination keeps the room the program never
    // takes after `bytes` more are written; the player hears why not.
    bool HasRoomFor(std::uint64_t bytes) const {
        const std::wstring& path = m_record.m_strSavePath;
        const std::wstring folder = path.substr(0, path.rfind(platform::kPathSeparator));
        const std::optional<std::string> problem = NoRoomFor(folder, bytes);
        if (problem) {
            std::fprintf(stderr, "%s: %s cannot be downloaded: %s\n",
                         platform::Narrow(platform::ApplicationName()).c_str(),
                         platform::Narrow(m_record.m_strUrl).c_str(), problem->c_str());
        }
        return !problem;
    }

    CFileDownloader& m_record;
    const std::wstring m_strFileName;
    bool m_bBegun = false;
    std::optional<std::uint64_t> m_announced;
    std::uint64_t m_nReceived = 0;   // reported to the window
    std::uint64_t m_nDelivered = 0;  // handed over by the client and stored
    std::uint64_t m_nNextSpaceCheck = 0;
    std::uint64_t m_nGap = 0;  // bytes that the sink took over, not yet skipped in the file
    RateWatch m_rate;
    DownloadVerifier m_verifier;
    std::unique_ptr<platform::File> m_file;
    std::vector<char> m_pending;  // stored bytes not yet written to m_file
    std::wstring m_strTempPath;
};

// Tells the window how a patch goes, as a download tells it of its body: the
// bytes are those that the patch fetches.
class PatchReport final : public PatchProgress {
public:
    explicit PatchReport(CFileDownloader& record) : m_record(record) {}

    void OnAnswered() override {
        m_record.m_nStatusCode = kStatusOk;
        PostStatusText(m_record.m_hNotifyWnd, kConnectedText);
    }

    // The bar goes over the bytes read, with a text of its own.
    void OnRead(std::uint64_t read, std::uint64_t total) override {
        if (!m_bReading) {
            m_bReading = true;
            m_bBegun = false;
            PostStatusText(m_record.m_hNotifyWnd, kCheckingText);
        }
        Report(read, total);
    }

    // Then over the bytes fetched.
    void OnFetched(std::uint64_t fetched, std::uint64_t total) override {
        if (m_bReading) {
            m_bReading = false;
            m_bBegun = false;
            PostStatusText(m_record.m_hNotifyWnd, kConnectedText);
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
            PostBodyProgress(m_record.m_hNotifyWnd, done, total);
        }
    }

    CFileDownloader& m_record;
    bool m_bReading = false;
    bool m_bBegun = false;
    std::uint64_t m_nReported = 0;
};

// Patches the installed package, or has `transfer` download it whole where
// that is the only way.
std::optional<VerifiedDownload> Patch(CFileDownloader& record, platform::HttpClient& client,
                                      Transfer& transfer, const std::atomic<bool>& stop) {
    PatchTerms terms = *record.m_patch;
    terms.minimumRate = record.m_minimumRate;
    CPackagePatch patch(std::move(terms));
    PatchReport report(record);
    switch (const CPackagePatch::Outcome outcome = patch.Run(client, transfer, report, stop)) {
        case CPackagePatch::Outcome::Whole:
            return transfer.Finish(patch.WholeResult());
        case CPackagePatch::Outcome::Unpatchable:
            return transfer.Run(client, stop);
        case CPackagePatch::Outcome::Patched:
        case CPackagePatch::Outcome::NotWritten:
            record.m_nStatusCode = kStatusOk;
            record.m_patched = outcome == CPackagePatch::Outcome::Patched;
            return std::nullopt;
        case CPackagePatch::Outcome::Failed:
            record.m_nStatusCode = patch.Status();
            if (patch.Cut()) {
                PostStatusText(record.m_hNotifyWnd,
                               FormatText(kIncompleteText,
                                          {transfer.FileName(), patch.Asked(), patch.Fetched()}));
            }
            return std::nullopt;
    }
    return std::nullopt;
}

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
    // The worker uses the record: it must end before the record does.
    m_bStop.store(true);
    m_pThread.reset();
}

bool CFileDownloader::Download(const std::wstring& url, const std::wstring& savePath,
                               const std::string& key, platform::WindowHandle notifyWnd,
                               const DownloadCheck& check, std::shared_ptr<DownloadSink> sink,
                               std::optional<PatchTerms> patch,
                               std::optional<InstalledCheck> installed) {
    if (notifyWnd == 0) {
        return false;
    }
    if (IsDownloading()) {
        PostStatusText(notifyWnd, kBusyText);
        return false;
    }
    m_pThread.reset();
    m_strUrl = url;
    m_strSavePath = savePath;
    m_hNotifyWnd = notifyWnd;
    m_nStatusCode = 0;
    m_strKey = key;
    m_check = check;
    m_pSink = std::move(sink);
    m_patch = std::move(patch);
    m_installed = std::move(installed);
    m_verified.reset();
    m_patched.reset();
    try {
        m_pThread = std::make_unique<CWorkerThread>([this] { DownloadThreadProc(this); });
    } catch (const std::system_error&) {
        // No worker will report, so the request ends here as a failed download.
        m_pSink.reset();
        PostNumber(m_hNotifyWnd, NOTIFY_ERROR_CODE, 0);
        PostDownloadResult(m_hNotifyWnd, std::string());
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
    const Clock::time_point checking = Clock::now();
    const bool intact = m_installed && InstalledFilesIntact(m_installed->folder, m_strKey,
                                                            m_installed->readChanged, m_bStop);
    if (m_installed) {
        NotePatchStats(m_strKey + " checked_ms=" + MillisecondsOf(Clock::now() - checking) +
                       " intact=" + (intact ? "1" : "0"));
    }
    if (intact) {
        if (m_pSink) {
            m_pSink->OnFinished(nullptr);
            m_pSink.reset();
        }
        m_nStatusCode = kStatusOk;
        m_patched = true;
        PostDownloadResult(m_hNotifyWnd, m_strKey);
        return false;
    }
    PostStatusText(m_hNotifyWnd, kConnectingText);
    PostNumber(m_hNotifyWnd, NOTIFY_TRANSFER_STATE, 0);
    std::optional<VerifiedDownload> verified;
    // A URL without a slash after its first character names no file and is
    // not fetched.
    const auto slash = m_strUrl.rfind(L'/');
    if (slash != std::wstring::npos && slash > 0 && m_pHttp) {
        Transfer transfer(*this, m_strUrl.substr(slash + 1));
        verified =
            m_patch ? Patch(*this, *m_pHttp, transfer, m_bStop) : transfer.Run(*m_pHttp, m_bStop);
    }
    if (m_pSink) {
        m_pSink->OnFinished(verified ? &*verified : nullptr);
        m_pSink.reset();
    }
    const bool written = verified.has_value();
    m_verified = std::move(verified);
    if (m_nStatusCode != kStatusOk) {
        PostNumber(m_hNotifyWnd, NOTIFY_ERROR_CODE, static_cast<std::int32_t>(m_nStatusCode));
    }
    PostNumber(m_hNotifyWnd, NOTIFY_TRANSFER_STATE, 1);
    PostDownloadResult(m_hNotifyWnd, m_nStatusCode == kStatusOk ? m_strKey : std::string());
    return written;
}
