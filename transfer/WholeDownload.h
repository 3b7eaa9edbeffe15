#pragma once
// One GET of a whole file. The body streams into a temporary file beside the
// destination (but for what a sink takes over, which leaves a gap there),
// checked as it arrives; the file takes the destination's place only once
// the body has ended whole and passed its check. Otherwise the destination
// stays as it was.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "install/Verification.h"
#include "net/MinimumRate.h"
#include "platform/filesystem.h"
#include "platform/http.h"
#include "transfer/DownloadRequest.h"

class WholeDownload final : public platform::HttpReceiver {
public:
    // The download of `request`'s URL into its save path, on its terms.
    WholeDownload(const DownloadRequest& request, DownloadEvents& events);
    ~WholeDownload();
    WholeDownload(const WholeDownload&) = delete;
    WholeDownload& operator=(const WholeDownload&) = delete;

    // The destination, once it holds what arrived and passed the check.
    std::optional<VerifiedDownload> Run(platform::HttpClient& client,
                                        const std::atomic<bool>& stop);
    // The request whose answer this received ended with `result`.
    std::optional<VerifiedDownload> Finish(platform::HttpResult result);

    // How it went so far, as the window's error code tells it.
    std::uint32_t Status() const { return m_nStatus; }
    // The URL's last part, which names the file to the player.
    const std::wstring& FileName() const { return m_strFileName; }

private:
    bool OnResponse(const platform::HttpAnswer& answer) override;
    bool OnBody(const char* data, std::size_t bytes) override;
    bool Store(const char* data, std::size_t bytes);
    bool Write(const char* data, std::size_t size);
    bool WritePending();
    bool SkipGap();
    bool HasRoomFor(std::uint64_t bytes) const;
    // The kept file and its folder reach the disk; false, reported, when not.
    bool MakeDurable() const;

    const DownloadRequest& m_request;
    DownloadEvents& m_events;
    const std::wstring m_strFileName;
    std::uint32_t m_nStatus = kStatusNoAnswer;
    bool m_bBegun = false;
    std::optional<std::uint64_t> m_announced;
    std::uint64_t m_nReceived = 0;   // reported
    std::uint64_t m_nDelivered = 0;  // handed over by the client and stored
    std::uint64_t m_nNextSpaceCheck = 0;
    std::uint64_t m_nGap = 0;  // bytes that the sink took over, not yet skipped in the file
    RateWatch m_rate;
    DownloadVerifier m_verifier;
    std::unique_ptr<platform::File> m_file;
    std::vector<char> m_pending;  // stored bytes not yet written to m_file
    std::wstring m_strTempPath;
};
