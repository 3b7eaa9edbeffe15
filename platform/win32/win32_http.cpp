// HTTP(S) through WinHTTP: the player's proxy settings and the system's trust
// store. Redirects are followed here rather than by WinHTTP, so that their
// number and the rule against https to http hold the same everywhere.
#include "platform/win32/win32.h"

#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/encoding.h"
#include "platform/http.h"
#include "platform/module.h"

namespace platform {

namespace {

constexpr int kTimeoutMs = static_cast<int>(kHttpSilenceLimit.count());
constexpr int kConnectAttempts = 3;
constexpr int kMaxRedirects = 10;
// What is taken from the connection at once.
constexpr DWORD kReceiveBufferSize = 100 * 1024;

struct InternetCloser {
    void operator()(HINTERNET handle) const {
        if (handle != nullptr) {
            ::WinHttpCloseHandle(handle);
        }
    }
};
using UniqueInternet = std::unique_ptr<void, InternetCloser>;

struct Url {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // with the query
};

bool CrackUrl(const std::wstring& text, Url* url) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(text.c_str(), static_cast<DWORD>(text.size()), 0, &parts)) {
        return false;
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
        return false;
    }
    url->secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    url->host.assign(parts.lpszHostName, parts.dwHostNameLength);
    url->port = parts.nPort;
    url->path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    url->path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // A fragment names a place inside the answer and is never sent.
    url->path.erase(std::min(url->path.find(L'#'), url->path.size()));
    if (url->path.empty()) {
        url->path = L"/";
    }
    return !url->host.empty();
}

// Whether `location` begins with a scheme ("https:"): letters, then letters,
// digits, "+", "-" or ".", up to a ":" that comes before any "/", "?" or "#".
bool HasScheme(const std::wstring& location) {
    const auto is_letter = [](wchar_t c) {
        return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
    };
    const auto end = location.find_first_of(L":/?#");
    if (end == std::wstring::npos || end == 0 || location[end] != L':' || !is_letter(location[0])) {
        return false;
    }
    return std::all_of(
        location.begin(), location.begin() + static_cast<std::ptrdiff_t>(end), [&](wchar_t c) {
            return is_letter(c) || (c >= L'0' && c <= L'9') || c == L'+' || c == L'-' || c == L'.';
        });
}

// Where a Location header leads from `base`: a whole URL, one without a
// scheme, an absolute path or a path relative to the base's folder.
std::wstring ResolveLocation(const std::wstring& base, const std::wstring& location) {
    if (HasScheme(location)) {
        return location;
    }
    const auto scheme_end = base.find(L"://");
    if (location.starts_with(L"//")) {
        return base.substr(0, scheme_end + 1) + location;
    }
    const auto path_start = base.find(L'/', scheme_end + 3);
    const std::wstring origin = base.substr(0, path_start);
    if (location.starts_with(L"/")) {
        return origin + location;
    }
    std::wstring folder = path_start == std::wstring::npos ? L"/" : base.substr(path_start);
    folder = folder.substr(0, folder.find_first_of(L"?#"));
    return origin + folder.substr(0, folder.rfind(L'/') + 1) + location;
}

std::wstring QueryHeader(HINTERNET request, DWORD info) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                          &size, WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
        return {};
    }
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (!::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                               WINHTTP_NO_HEADER_INDEX)) {
        return {};
    }
    value.resize(size / sizeof(wchar_t));
    return value;
}

std::optional<std::uint64_t> ParseLength(const std::wstring& text) {
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    return value;
}

bool IsRedirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Closes the request being worked on as soon as the stop flag is set: that
// ends a blocking WinHTTP call on the transfer's own thread.
class StopWatch {
public:
    explicit StopWatch(const std::atomic<bool>& stop) : stop_(stop), thread_([this] { Run(); }) {}
    ~StopWatch() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

    // The request to close on a stop.
    void Watch(HINTERNET request) {
        std::lock_guard<std::mutex> lock(lock_);
        request_ = request;
    }
    // Takes the request back; false when the watch has closed it already.
    bool Release(HINTERNET request) {
        std::lock_guard<std::mutex> lock(lock_);
        request_ = nullptr;
        return !closed_ || closed_request_ != request;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(lock_);
        while (!done_) {
            if (stop_.load() && request_ != nullptr) {
                ::WinHttpCloseHandle(request_);
                closed_ = true;
                closed_request_ = request_;
                request_ = nullptr;
            }
            wake_.wait_for(lock, std::chrono::milliseconds(20));
        }
    }

    const std::atomic<bool>& stop_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    HINTERNET request_ = nullptr;
    bool closed_ = false;
    HINTERNET closed_request_ = nullptr;
    std::thread thread_;
};

// The session of a client: its settings, and the connections that WinHTTP
// keeps open from one request to the next.
UniqueInternet OpenSession() {
    const std::wstring agent = ApplicationName();
    UniqueInternet session;
    // The player's own proxy, automatic detection and configuration script
    // (Windows 8.1 and later); before that, the machine's WinHTTP setting.
    for (const DWORD access :
         {WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY}) {
        session.reset(::WinHttpOpen(agent.c_str(), access, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0));
        if (session) {
            break;
        }
    }
    if (!session) {
        return session;
    }
    ::WinHttpSetTimeouts(session.get(), kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs);
    // The wait for the answer's headers has a limit of its own, 90 s unless set.
    DWORD response_timeout = kTimeoutMs;
    ::WinHttpSetOption(session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_timeout,
                       sizeof response_timeout);
    // HTTP/2 where the server offers it (Windows 10 1607 and later); older
    // systems refuse the option and keep HTTP/1.1.
    DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
    ::WinHttpSetOption(session.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols,
                       sizeof protocols);
    return session;
}

class WinHttpRequest {
public:
    WinHttpRequest(HINTERNET session, HttpReceiver& receiver, const std::atomic<bool>& stop,
                   std::span<const ByteRange> ranges)
        : session_(session),
          receiver_(receiver),
          stop_(stop),
          watch_(stop),
          headers_(ranges.empty() ? L"" : L"Range: " + Widen(RangeHeaderValue(ranges))) {}

    HttpResult Run(const std::wstring& first_url) {
        std::wstring url = first_url;
        bool was_secure = false;
        for (int hop = 0; hop <= kMaxRedirects; ++hop) {
            Url parts;
            // Never from https to http, however many redirects lie between.
            if (!CrackUrl(url, &parts) || (was_secure && !parts.secure)) {
                return HttpResult::NoResponse;
            }
            was_secure = parts.secure;
            std::wstring location;
            const HttpResult result = Exchange(parts, &location);
            if (location.empty()) {
                return result;
            }
            url = ResolveLocation(url, location);
        }
        return HttpResult::NoResponse;
    }

private:
    // One request; a redirect to follow leaves its target in *location.
    HttpResult Exchange(const Url& url, std::wstring* location) {
        const UniqueInternet connection(::WinHttpConnect(session_, url.host.c_str(), url.port, 0));
        if (!connection) {
            return HttpResult::NoResponse;
        }
        HINTERNET request =
            ::WinHttpOpenRequest(connection.get(), L"GET", url.path.c_str(), nullptr,
                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                 WINHTTP_FLAG_REFRESH | (url.secure ? WINHTTP_FLAG_SECURE : 0));
        if (request == nullptr) {
            return HttpResult::NoResponse;
        }
        watch_.Watch(request);
        const HttpResult result = Talk(request, location);
        if (watch_.Release(request)) {
            ::WinHttpCloseHandle(request);
        }
        return stop_.load() ? HttpResult::Stopped : result;
    }

    HttpResult Talk(HINTERNET request, std::wstring* location) {
        DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
        ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
        bool sent = false;
        for (int attempt = 1; attempt <= kConnectAttempts && !sent && !stop_.load(); ++attempt) {
            sent = ::WinHttpSendRequest(
                request, headers_.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers_.c_str(),
                static_cast<DWORD>(headers_.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
            const DWORD error = sent ? 0 : ::GetLastError();
            if (error != ERROR_WINHTTP_CANNOT_CONNECT && error != ERROR_WINHTTP_TIMEOUT) {
                break;
            }
        }
        if (!sent || !::WinHttpReceiveResponse(request, nullptr)) {
            return HttpResult::NoResponse;
        }
        DWORD status = 0;
        DWORD size = sizeof status;
        if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                   WINHTTP_NO_HEADER_INDEX)) {
            return HttpResult::NoResponse;
        }
        if (IsRedirect(status)) {
            *location = QueryHeader(request, WINHTTP_QUERY_LOCATION);
            if (!location->empty()) {
                return HttpResult::NoResponse;
            }
        }
        HttpAnswer answer;
        answer.status = status;
        answer.length = ParseLength(QueryHeader(request, WINHTTP_QUERY_CONTENT_LENGTH));
        answer.contentType = Narrow(QueryHeader(request, WINHTTP_QUERY_CONTENT_TYPE));
        answer.contentRange = Narrow(QueryHeader(request, WINHTTP_QUERY_CONTENT_RANGE));
        answer.retryAfter = Narrow(QueryHeader(request, WINHTTP_QUERY_RETRY_AFTER));
        if (!receiver_.OnResponse(answer)) {
            return HttpResult::Stopped;
        }
        return ReadBody(request, answer.length);
    }

    HttpResult ReadBody(HINTERNET request, std::optional<std::uint64_t> length) {
        std::vector<char> buffer(kReceiveBufferSize);
        std::uint64_t received = 0;
        for (;;) {
            // What has arrived is taken at once: a read of a whole buffer may
            // wait until all of it has come (under Wine it does), which holds
            // up the progress and a stop.
            DWORD available = 0;
            if (!::WinHttpQueryDataAvailable(request, &available)) {
                return HttpResult::Failed;
            }
            DWORD read = 0;
            if (available > 0 &&
                !::WinHttpReadData(request, buffer.data(), std::min(available, kReceiveBufferSize),
                                   &read)) {
                return HttpResult::Failed;
            }
            if (read == 0) {
                // The connection ended: the body is whole only when it has
                // its announced length.
                return length && received < *length ? HttpResult::Cut : HttpResult::Complete;
            }
            received += read;
            if (!receiver_.OnBody(buffer.data(), read)) {
                return HttpResult::Stopped;
            }
        }
    }

    const HINTERNET session_;
    HttpReceiver& receiver_;
    const std::atomic<bool>& stop_;
    StopWatch watch_;
    const std::wstring headers_;
};

class WinHttpClient final : public HttpClient {
public:
    explicit WinHttpClient(UniqueInternet session) : session_(std::move(session)) {}

    HttpResult Get(const std::wstring& url, HttpReceiver& receiver, const std::atomic<bool>& stop,
                   std::span<const ByteRange> ranges) override {
        const std::lock_guard<std::mutex> lock(lock_);
        WinHttpRequest request(session_.get(), receiver, stop, ranges);
        return request.Run(url);
    }

private:
    std::mutex lock_;  // one request at a time
    const UniqueInternet session_;
};

}  // namespace

std::unique_ptr<HttpClient> HttpClient::Create() {
    UniqueInternet session = OpenSession();
    return session ? std::make_unique<WinHttpClient>(std::move(session)) : nullptr;
}

}  // namespace platform
