// HTTP(S) through libcurl. Proxies come from the standard environment
// variables; certificates are checked against the system's trust store, or
// the bundle that SSL_CERT_FILE names.
#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/encoding.h"
#include "platform/http.h"
#include "platform/module.h"

namespace platform {

namespace {

// What libcurl takes from the connection at once: a system call per small
// read would cost more than the transfer itself on a fast network.
constexpr long kReceiveBufferSize = 100 * 1024;
constexpr long kTimeoutMs = kHttpSilenceLimit.count();
constexpr auto kReceiveTimeout = kHttpSilenceLimit;
constexpr int kPollIntervalMs = 50;
constexpr int kConnectAttempts = 3;
constexpr long kMaxRedirects = 10;

using Clock = std::chrono::steady_clock;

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

// One GET on the client's handles; the multi handle keeps the connections
// from one request to the next.
class CurlRequest {
public:
    CurlRequest(CURLM* multi, CURL* curl, HttpReceiver& receiver, const std::atomic<bool>& stop)
        : m_multi(multi), m_curl(curl), m_receiver(receiver), m_stop(stop) {}

    HttpResult Run(const std::wstring& url, std::span<const ByteRange> ranges) {
        curl_easy_reset(m_curl);
        Configure(Narrow(url));
        // curl takes the ranges without the unit.
        const std::string range = ranges.empty() ? "" : RangeHeaderValue(ranges).substr(6);
        curl_easy_setopt(m_curl, CURLOPT_RANGE, ranges.empty() ? nullptr : range.c_str());
        CURLcode result = CURLE_OK;
        for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
            result = Perform();
            const bool connectFailed =
                result == CURLE_COULDNT_CONNECT || result == CURLE_OPERATION_TIMEDOUT;
            if (!connectFailed || m_bConnected || m_stop.load()) {
                break;
            }
        }
        return Result(result);
    }

private:
    void Configure(const std::string& url) {
        CURL* curl = m_curl;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
        const std::string agent = Narrow(ApplicationName());
        curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kTimeoutMs);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // A proxy's answer to CONNECT is not the server's answer.
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (const char* bundle = std::getenv("SSL_CERT_FILE")) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
            curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        }
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CurlRequest::OnHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlRequest::OnBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &CurlRequest::OnConnected);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, this);
    }

    // Runs the request to its end, looking at least every poll interval
    // whether it has to stop.
    CURLcode Perform() {
        if (curl_multi_add_handle(m_multi, m_curl) != CURLM_OK) {
            return CURLE_OUT_OF_MEMORY;
        }
        // Stays so unless curl reports that the request has ended.
        CURLcode result = CURLE_ABORTED_BY_CALLBACK;
        int running = 1;
        while (running > 0 && !MustStop()) {
            if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (running > 0) {
                curl_multi_poll(m_multi, nullptr, 0, kPollIntervalMs, nullptr);
            }
        }
        int pending = 0;
        while (const CURLMsg* message = curl_multi_info_read(m_multi, &pending)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
            }
        }
        curl_multi_remove_handle(m_multi, m_curl);
        return result;
    }

    // Asked to stop, or the connection has received nothing for the timeout.
    bool MustStop() {
        if (m_stop.load()) {
            m_bStopped = true;
            return true;
        }
        return m_bConnected && Clock::now() - m_lastReceived > kReceiveTimeout;
    }

    // A connection is ready and a request is about to be sent.
    static int OnConnected(void* self, char*, char*, int, int) {
        auto& request = *static_cast<CurlRequest*>(self);
        char* url = nullptr;
        curl_easy_getinfo(request.m_curl, CURLINFO_EFFECTIVE_URL, &url);
        const bool secure = url && IsHttps(url);
        // Never from https to http, however many redirects lie between.
        if (request.m_bSecure && !secure) {
            return CURL_PREREQFUNC_ABORT;
        }
        request.m_bSecure = secure;
        request.m_bConnected = true;
        request.m_lastReceived = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto& request = *static_cast<CurlRequest*>(self);
        request.m_lastReceived = Clock::now();
        const std::string_view line(data, size * count);
        const bool endOfHeaders = line == "\r\n" || line == "\n";
        if (request.m_bAnswered || !endOfHeaders) {
            return line.size();
        }
        long code = 0;
        curl_easy_getinfo(request.m_curl, CURLINFO_RESPONSE_CODE, &code);
        // Interim answers and redirects lead to the answer that counts. A
        // redirect that curl does not follow is reported once it has ended.
        if (code < 200 || (code >= 300 && code < 400)) {
            return line.size();
        }
        return request.Answer(code) ? line.size() : 0;
    }

    bool Answer(long code) {
        m_bAnswered = true;
        HttpAnswer answer;
        answer.status = static_cast<std::uint32_t>(code);
        curl_off_t length = -1;
        curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) {
            answer.length = static_cast<std::uint64_t>(length);
        }
        const char* type = nullptr;
        if (curl_easy_getinfo(m_curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
            answer.contentType = type;
        }
        curl_header* range = nullptr;
        if (curl_easy_header(m_curl, "Content-Range", 0, CURLH_HEADER, -1, &range) == CURLHE_OK) {
            answer.contentRange = range->value;
        }
        curl_header* retry = nullptr;
        if (curl_easy_header(m_curl, "Retry-After", 0, CURLH_HEADER, -1, &retry) == CURLHE_OK) {
            answer.retryAfter = retry->value;
        }
        if (!m_receiver.OnResponse(answer)) {
            m_bStopped = true;
            return false;
        }
        return true;
    }

    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
        auto& request = *static_cast<CurlRequest*>(self);
        const std::size_t bytes = size * count;
        request.m_lastReceived = Clock::now();
        if (request.m_stop.load()) {
            request.m_bStopped = true;
            return 0;
        }
        // The body of a redirect that is followed.
        if (!request.m_bAnswered) {
            return bytes;
        }
        if (!request.m_receiver.OnBody(data, bytes)) {
            request.m_bStopped = true;
            return 0;
        }
        return bytes;
    }

    HttpResult Result(CURLcode result) {
        if (m_bStopped) {
            return HttpResult::Stopped;
        }
        if (!m_bAnswered) {
            long code = 0;
            if (result != CURLE_OK ||
                curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code == 0) {
                return HttpResult::NoResponse;
            }
            // A redirect that was not followed is the answer.
            if (!Answer(code)) {
                return HttpResult::Stopped;
            }
        }
        switch (result) {
            case CURLE_OK:
                return HttpResult::Complete;
            case CURLE_PARTIAL_FILE:
                return HttpResult::Cut;
            default:
                return HttpResult::Failed;
        }
    }

    CURLM* const m_multi;
    CURL* const m_curl;
    HttpReceiver& m_receiver;
    const std::atomic<bool>& m_stop;
    bool m_bConnected = false;
    bool m_bSecure = false;
    bool m_bAnswered = false;
    bool m_bStopped = false;
    Clock::time_point m_lastReceived;
};

class CurlClient final : public HttpClient {
public:
    CurlClient() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        m_multi.reset(curl_multi_init());
        m_curl.reset(curl_easy_init());
    }
    ~CurlClient() override {
        m_curl.reset();
        m_multi.reset();
        curl_global_cleanup();
    }
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    bool Ready() const { return m_multi && m_curl; }

    HttpResult Get(const std::wstring& url, HttpReceiver& receiver, const std::atomic<bool>& stop,
                   std::span<const ByteRange> ranges) override {
        const std::lock_guard<std::mutex> lock(m_lock);
        CurlRequest request(m_multi.get(), m_curl.get(), receiver, stop);
        return request.Run(url, ranges);
    }

private:
    std::mutex m_lock;  // one request at a time on the handles
    std::unique_ptr<CURLM, CurlMultiCleanup> m_multi;
    std::unique_ptr<CURL, CurlCleanup> m_curl;
};

}  // namespace

std::unique_ptr<HttpClient> HttpClient::Create() {
    auto client = std::make_unique<CurlClient>();
    return client->Ready() ? std::move(client) : nullptr;
}

}  // namespace platform
