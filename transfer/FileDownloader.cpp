#include "transfer/FileDownloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "app/TextFormat.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "platform/module.h"
#include "platform/network.h"
#include "update/StatusChannel.h"

namespace {

constexpr wchar_t kConnectingText[] = L"正在建立网络连接";
constexpr wchar_t kConnectedText[] = L"网络连接建立成功, 正在进行下载";
constexpr wchar_t kIncompleteText[] = L"文件未下载完整, \r\n文件名:%s, 文件大小:%d, 已下载大小:%d";
constexpr wchar_t kBusyText[] = L"请等待之前的文件下载完毕, 再进行新的下载";

// The body is stored and reported in chunks of this size, each with its own
// counter text and percentage.
constexpr std::size_t kChunkSize = 8192;
// What libcurl takes from the connection at once: a system call per chunk
// would cost more than the transfer itself on a fast network.
constexpr long kReceiveBufferSize = 100 * 1024;
using Clock = std::chrono::steady_clock;

constexpr long kTimeoutMs = 2000;
constexpr auto kReceiveTimeout = std::chrono::milliseconds(kTimeoutMs);
constexpr int kPollIntervalMs = 50;
constexpr int kConnectAttempts = 3;
constexpr long kMaxRedirects = 10;
constexpr std::uint32_t kStatusOk = 200;
constexpr std::uint32_t kStatusNotStored = 1;

std::unique_ptr<CFileDownloader> g_instance;

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct CurlMultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

bool IsHttps(std::string_view url) {
    constexpr std::string_view kScheme = "https:";
    if (url.size() < kScheme.size()) {
        return false;
    }
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) {
            return false;
        }
    }
    return true;
}

// "%d/%d" with the bytes received and announced, or "%d" without an announced
// length. Made with every chunk, so it is put together directly, with one
// allocation.
std::wstring CounterText(std::uint64_t received, std::optional<std::uint64_t> announced) {
    char digits[24];
    std::wstring text;
    text.reserve(2 * sizeof digits);
    const auto append = [&](std::uint64_t number) {
        char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        text.append(digits + 0, end);
    };
    append(received);
    if (announced) {
        text.push_back(L'/');
        append(*announced);
    }
    return text;
}

// One GET. The body is streamed into a temporary file beside the destination,
// which takes the destination's place only once the transfer has ended in a
// way that stores it; otherwise the destination stays as it was.
class Transfer {
public:
    Transfer(CFileDownloader& record, std::wstring fileName, const std::atomic<bool>& stop)
        : m_record(record), m_strFileName(std::move(fileName)), m_stop(stop) {}
    ~Transfer() {
        m_file.reset();
        if (!m_strTempPath.empty()) {
            platform::DeleteFile(m_strTempPath);
        }
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // True once the destination holds what arrived.
    bool Run() {
        m_curl.reset(curl_easy_init());
        if (!m_curl) {
            return false;
        }
        Configure();
        CURLcode result = CURLE_OK;
        for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
            result = Perform();
            const bool connectFailed =
                result == CURLE_COULDNT_CONNECT || result == CURLE_OPERATION_TIMEDOUT;
            if (!connectFailed || m_bConnected || m_stop.load()) {
                break;
            }
        }
        return Finish(result);
    }

private:
    void Configure() {
        CURL* curl = m_curl.get();
        const std::string url = platform::Narrow(m_record.m_strUrl);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
        const std::string agent = platform::Narrow(platform::ApplicationName());
        curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kTimeoutMs);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // A proxy's answer to CONNECT is not the server's answer.
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        const std::wstring bundle = platform::TrustedCertificatesFile();
        if (!bundle.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, platform::Narrow(bundle).c_str());
            curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        }
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &Transfer::OnConnected);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, this);
    }

    // Runs the request to its end, looking at least every poll interval
    // whether it has to stop.
    CURLcode Perform() {
        std::unique_ptr<CURLM, CurlMultiCleanup> multi(curl_multi_init());
        if (!multi || curl_multi_add_handle(multi.get(), m_curl.get()) != CURLM_OK) {
            return CURLE_OUT_OF_MEMORY;
        }
        // Stays so unless curl reports that the request has ended.
        CURLcode result = CURLE_ABORTED_BY_CALLBACK;
        int running = 1;
        while (running > 0 && !MustStop()) {
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (running > 0) {
                curl_multi_poll(multi.get(), nullptr, 0, kPollIntervalMs, nullptr);
            }
        }
        int pending = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi.get(), &pending)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
            }
        }
        curl_multi_remove_handle(multi.get(), m_curl.get());
        return result;
    }

    // The record goes away, or the connection has received nothing for the
    // timeout.
    bool MustStop() const {
        return m_stop.load() || (m_bConnected && Clock::now() - m_lastReceived > kReceiveTimeout);
    }

    // A connection is ready and a request is about to be sent.
    static int OnConnected(void* self, char*, char*, int, int) {
        auto& transfer = *static_cast<Transfer*>(self);
        char* url = nullptr;
        curl_easy_getinfo(transfer.m_curl.get(), CURLINFO_EFFECTIVE_URL, &url);
        const bool secure = url && IsHttps(url);
        // Never from https to http, however many redirects lie between.
        if (transfer.m_bSecure && !secure) {
            return CURL_PREREQFUNC_ABORT;
        }
        transfer.m_bSecure = secure;
        transfer.m_bConnected = true;
        transfer.m_lastReceived = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        transfer.m_lastReceived = Clock::now();
        const std::string_view line(data, size * count);
        const bool endOfHeaders = line == "\r\n" || line == "\n";
        if (transfer.m_bBegun || !endOfHeaders) {
            return line.size();
        }
        return transfer.OnResponse() ? line.size() : 0;
    }

    // The headers of one response have arrived; false ends the transfer.
    bool OnResponse() {
        long code = 0;
        curl_easy_getinfo(m_curl.get(), CURLINFO_RESPONSE_CODE, &code);
        if (code == static_cast<long>(kStatusOk)) {
            return BeginBody();
        }
        // Interim answers and redirects lead to the answer that counts.
        if (code < 200 || (code >= 300 && code < 400)) {
            return true;
        }
        m_record.m_nStatusCode = static_cast<std::uint32_t>(code);
        return false;
    }

    bool BeginBody() {
        m_bBegun = true;
        m_record.m_nStatusCode = kStatusOk;
        PostStatusText(m_record.m_hNotifyWnd, kConnectedText);
        curl_off_t length = -1;
        curl_easy_getinfo(m_curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) {
            m_announced = static_cast<std::uint64_t>(length);
        }
        m_file = platform::CreateTemporaryFileBeside(m_record.m_strSavePath, &m_strTempPath);
        return m_file != nullptr;
    }

    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        const std::size_t bytes = size * count;
        transfer.m_lastReceived = Clock::now();
        if (transfer.m_stop.load()) {
            return 0;
        }
        // The body of a redirect that is followed.
        if (!transfer.m_bBegun) {
            return bytes;
        }
        std::size_t used = 0;
        // A chunk begun in an earlier call is completed first.
        if (transfer.m_nStaged > 0) {
            used = std::min(bytes, kChunkSize - transfer.m_nStaged);
            std::memcpy(transfer.m_chunk.data() + transfer.m_nStaged, data, used);
            transfer.m_nStaged += used;
            if (transfer.m_nStaged < kChunkSize) {
                return bytes;
            }
            transfer.m_nStaged = 0;
            if (!transfer.WriteChunk(transfer.m_chunk.data(), kChunkSize)) {
                return 0;
            }
        }
        // Whole chunks go to the file straight from libcurl's buffer.
        for (; bytes - used >= kChunkSize; used += kChunkSize) {
            if (!transfer.WriteChunk(data + used, kChunkSize)) {
                return 0;
            }
        }
        transfer.m_nStaged = bytes - used;
        std::memcpy(transfer.m_chunk.data(), data + used, transfer.m_nStaged);
        return bytes;
    }

    // Stores one chunk and shows how far the body has come.
    bool WriteChunk(const char* chunk, std::size_t size) {
        if (!m_file->Write(chunk, size)) {
            return false;
        }
        m_nReceived += size;
        const platform::WindowHandle window = m_record.m_hNotifyWnd;
        if (m_announced && *m_announced > 0) {
            PostCounterText(window, CounterText(m_nReceived, *m_announced));
            PostNumber(window, NOTIFY_PROGRESS,
                       static_cast<std::int32_t>(m_nReceived * 100 / *m_announced));
        } else {
            // Without an announced length there is nothing to count towards.
            PostCounterText(window, CounterText(m_nReceived, std::nullopt));
        }
        return true;
    }

    bool Finish(CURLcode result) {
        if (!m_bBegun) {
            if (result == CURLE_OK) {
                long code = 0;
                curl_easy_getinfo(m_curl.get(), CURLINFO_RESPONSE_CODE, &code);
                m_record.m_nStatusCode = static_cast<std::uint32_t>(code);
            }
            return false;
        }
        // The server closed the connection before the announced length.
        const bool cut = result == CURLE_PARTIAL_FILE && m_announced.has_value();
        if ((result != CURLE_OK && !cut) ||
            (m_nStaged > 0 && !WriteChunk(m_chunk.data(), m_nStaged))) {
            m_record.m_nStatusCode = kStatusNotStored;
            return false;
        }
        if (cut) {
            m_record.m_nStatusCode = kStatusNotStored;
            PostStatusText(m_record.m_hNotifyWnd,
                           FormatText(kIncompleteText, {m_strFileName, *m_announced, m_nReceived}));
            // The missing part reads as zeros.
            if (!m_file->Resize(*m_announced)) {
                return false;
            }
        }
        const bool stored =
            m_file->Close() && platform::RenameReplacing(m_strTempPath, m_record.m_strSavePath);
        if (!stored) {
            m_record.m_nStatusCode = kStatusNotStored;
            return false;
        }
        m_strTempPath.clear();
        return true;
    }

    CFileDownloader& m_record;
    const std::wstring m_strFileName;
    const std::atomic<bool>& m_stop;
    std::unique_ptr<CURL, CurlCleanup> m_curl;
    bool m_bConnected = false;
    bool m_bSecure = false;
    Clock::time_point m_lastReceived;
    bool m_bBegun = false;
    std::optional<std::uint64_t> m_announced;
    std::uint64_t m_nReceived = 0;
    std::array<char, kChunkSize> m_chunk{};
    std::size_t m_nStaged = 0;
    std::unique_ptr<platform::File> m_file;
    std::wstring m_strTempPath;
};

}  // namespace

CDownloadThread::CDownloadThread(std::function<void()> body)
    : m_thread([this, body = std::move(body)] {
          body();
          m_bFinished.store(true, std::memory_order_release);
      }) {}

CDownloadThread::~CDownloadThread() {
    m_thread.join();
}

CFileDownloader* CFileDownloader::GetInstance() {
    if (!g_instance) {
        g_instance = std::make_unique<CFileDownloader>();
    }
    return g_instance.get();
}

void CFileDownloader::ReleaseInstance() {
    g_instance.reset();
}

CFileDownloader::CFileDownloader() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

CFileDownloader::~CFileDownloader() {
    // The worker uses the record: it must end before the record does.
    m_bStop.store(true);
    m_pThread.reset();
    curl_global_cleanup();
}

bool CFileDownloader::Download(const std::wstring& url, const std::wstring& savePath,
                               const std::string& key, platform::WindowHandle notifyWnd) {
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
    try {
        m_pThread = std::make_unique<CDownloadThread>([this] { DownloadThreadProc(this); });
    } catch (const std::system_error&) {
        // No worker will report, so the request ends here as a failed download.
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
    PostStatusText(m_hNotifyWnd, kConnectingText);
    PostNumber(m_hNotifyWnd, NOTIFY_TRANSFER_STATE, 0);
    bool written = false;
    // A URL without a slash after its first character names no file and is
    // not fetched.
    const auto slash = m_strUrl.rfind(L'/');
    if (slash != std::wstring::npos && slash > 0) {
        Transfer transfer(*this, m_strUrl.substr(slash + 1), m_bStop);
        written = transfer.Run();
    }
    if (m_nStatusCode != kStatusOk) {
        PostNumber(m_hNotifyWnd, NOTIFY_ERROR_CODE, static_cast<std::int32_t>(m_nStatusCode));
    }
    PostNumber(m_hNotifyWnd, NOTIFY_TRANSFER_STATE, 1);
    PostDownloadResult(m_hNotifyWnd, m_nStatusCode == kStatusOk ? m_strKey : std::string());
    return written;
}
