// Runs GET requests one after another through one client of the system's
// HTTP stack and prints what each brought:
//
//   http_probe URL RANGES [URL RANGES ...]
//
// RANGES is "-" for the whole body or "first-last,first-last...". For each
// request, one line each:
//
//   answer STATUS LENGTH TYPE RANGE   the answer's status, announced length,
//                                     Content-Type and Content-Range ("-"
//                                     where the answer has none)
//   body SIZE SHA256                  the body that arrived
//   result NAME                       how the request ended
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/ManifestSignature.h"
#include "platform/encoding.h"
#include "platform/http.h"

namespace {

class Receiver final : public platform::HttpReceiver {
public:
    bool OnResponse(const platform::HttpAnswer& answer) override {
        const auto shown = [](const std::string& text) { return text.empty() ? "-" : text; };
        std::printf("answer %u %s %s %s\n", answer.status,
                    answer.length ? std::to_string(*answer.length).c_str() : "-",
                    shown(answer.contentType).c_str(), shown(answer.contentRange).c_str());
        return true;
    }

    bool OnBody(const char* data, std::size_t size) override {
        m_digest.Update(std::string_view(data, size));
        m_nSize += size;
        return true;
    }

    void PrintBody() { std::printf("body %zu %s\n", m_nSize, HexOf(m_digest.Finish()).c_str()); }

private:
    Sha256 m_digest;
    std::size_t m_nSize = 0;
};

std::vector<platform::ByteRange> ParseRanges(const std::string& text) {
    std::vector<platform::ByteRange> ranges;
    if (text == "-") {
        return ranges;
    }
    for (std::size_t at = 0; at < text.size();) {
        char* end = nullptr;
        platform::ByteRange range;
        range.first = std::strtoull(text.c_str() + at, &end, 10);
        range.last = std::strtoull(end + 1, &end, 10);
        ranges.push_back(range);
        at = static_cast<std::size_t>(end - text.c_str()) + 1;
    }
    return ranges;
}

const char* ResultName(platform::HttpResult result) {
    switch (result) {
        case platform::HttpResult::Complete:
            return "complete";
        case platform::HttpResult::Cut:
            return "cut";
        case platform::HttpResult::NoResponse:
            return "no-response";
        case platform::HttpResult::Failed:
            return "failed";
        case platform::HttpResult::Stopped:
            return "stopped";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    platform::InitLocale();
    if (argc < 3 || argc % 2 == 0) {
        std::fputs("usage: http_probe URL RANGES [URL RANGES ...]\n", stderr);
        return 2;
    }
    const auto client = platform::HttpClient::Create();
    if (!client) {
        std::fputs("http_probe: no HTTP client\n", stderr);
        return 1;
    }
    const std::atomic<bool> stop{false};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::vector<platform::ByteRange> ranges = ParseRanges(argv[i + 1]);
        Receiver receiver;
        const platform::HttpResult result =
            client->Get(platform::Widen(argv[i]), receiver, stop, ranges);
        receiver.PrintBody();
        std::printf("result %s\n", ResultName(result));
        std::fflush(stdout);
    }
    return 0;
}
