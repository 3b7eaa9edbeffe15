#pragma once
// What a download tells whoever asked for it, as it goes, and how it ended:
// the update chain turns these into the window's status messages
// (update/DownloadReport.h). OnRefused comes from the thread that asked;
// the others from the download worker's thread, in this order: OnBegun
// (but for a package whose installed files needed nothing), then any of
// OnConnected, OnReading, OnProgress and OnCutShort, and OnFinished last.
#include <cstdint>
#include <optional>
#include <string>

#include "base/Error.h"
#include "install/Verification.h"

// How a download ended, as the window's error code tells it.
inline constexpr std::uint32_t kStatusNoAnswer = 0;
inline constexpr std::uint32_t kStatusOk = 200;
inline constexpr std::uint32_t kStatusNotStored = 1;  // the body was incomplete or not stored

// The window's number for a failure: no answer, the status of an answer
// that was refused for it, or not stored.
inline std::uint32_t StatusOf(const Error& error) {
    switch (error.kind) {
        case Error::Kind::NoAnswer:
            return kStatusNoAnswer;
        case Error::Kind::Refused:
            return error.httpStatus;
        default:
            return kStatusNotStored;
    }
}

struct DownloadResult {
    std::string key;
    // kStatusNoAnswer, kStatusOk, kStatusNotStored, or the HTTP status of an
    // answer that was neither 200 nor what was asked for.
    std::uint32_t status = kStatusNoAnswer;
    // The body, kept at the save path after its check.
    std::optional<VerifiedDownload> download;
    // Of a package that was patched in place instead: whether every entry of
    // it is in place, as an unpacking would say.
    std::optional<bool> patched;

    bool Succeeded() const { return status == kStatusOk; }
};

class DownloadEvents {
public:
    // The download was asked for while another one ran: it does not start.
    virtual void OnRefused() = 0;
    // The worker asks the server.
    virtual void OnBegun() = 0;
    // The server answered with what was asked for: the bytes come.
    virtual void OnConnected() = 0;
    // The installed files are read to know what they hold (a full check).
    virtual void OnReading() = 0;
    // `done` of `total` bytes have come, or have been read.
    virtual void OnProgress(std::uint64_t done, std::optional<std::uint64_t> total) = 0;
    // The answer ended after `received` of the `announced` bytes of
    // `fileName` (the URL's last part).
    virtual void OnCutShort(const std::wstring& fileName, std::uint64_t announced,
                            std::uint64_t received) = 0;
    // The download has ended; nothing follows.
    virtual void OnFinished(DownloadResult result) = 0;

protected:
    ~DownloadEvents() = default;
};
