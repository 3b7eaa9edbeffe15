#pragma once
// Brings the installed files of a package up to those of the published
// package by fetching only the entries that differ, by HTTP range requests:
// a one-file fix costs about that file's bytes, never the whole game again.
//
// The publisher's tool puts the SHA-256 of each file's data into the
// package's directory, and the signed manifest gives the SHA-256 of the
// directory (its DIRECTORY line). So the end of the package, which holds the
// directory, is fetched first and checked (VerifyDirectory); each file in the
// game folder is compared with its entry (PlanPatch, mostly by the record of
// what was installed); and the entries that differ are fetched, as many ranges
// to a request as the host takes, over several connections
// (net/ConcurrentFetch.h), decoded as they arrive, checked against
// their SHA-256 and put into place one by one, each as soon as it is checked
// (patch/PatchRun.h). The record of what is installed is told of every file
// put into place.
//
// An update that stops in the middle loses little: entries in place are not
// fetched again at the next start, and a large entry (kResumableEntry) is
// taken up where its decoding last noted a point (ResumeStore). The first
// install of a package takes the same way: every entry differs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/ZipReader.h"
#include "base/Digest.h"
#include "base/Error.h"
#include "install/Verification.h"
#include "net/MinimumRate.h"
#include "net/RemoteFile.h"
#include "patch/PatchPlan.h"
#include "platform/http.h"

// What the manifest says of the package to patch.
struct PatchTerms {
    std::wstring url;
    std::wstring folder;  // the game folder, a full path
    std::string key;      // the package's manifest key
    FileDigest package;   // from its SHA256 line
    // From its DIRECTORY line. Without one only a full check uses the
    // directory, by the sizes and CRC-32s it gives.
    std::optional<FileDigest> directory;
    PatchScope scope = PatchScope::Update;
    // What every answer must bring, as a whole download must.
    MinimumRate minimumRate = kMinimumRate;
};

// What a patch update reports as it goes, for the window.
class PatchProgress {
public:
    // The server answered the first request with the range asked for.
    virtual void OnAnswered() = 0;
    // `read` of the `total` bytes of installed files that must be read to
    // know what they hold have been read.
    virtual void OnRead(std::uint64_t read, std::uint64_t total) = 0;
    // `fetched` of the `total` bytes that this update fetches have come.
    virtual void OnFetched(std::uint64_t fetched, std::uint64_t total) = 0;

protected:
    ~PatchProgress() = default;
};

class PatchRun;
class RecordKeeper;

class CPackagePatch {
public:
    explicit CPackagePatch(PatchTerms terms) : m_terms(std::move(terms)) {}

    enum class Outcome {
        Patched,     // every file of the package holds its entry's content
        NotWritten,  // what differed arrived and matched, but some entries could not be
                     // put into place, or made durable (the reasons were reported)
        Failed,      // the download failed (Failure); every file is its old self or its new one
        Whole,       // the server does not serve ranges: `whole` received the whole package
        Unpatchable  // only a whole download can install it: its directory has no digests
                     // (or, in a full check, a file differs from its size or CRC-32)
    };
    // Runs the patch on this thread, through `client`; ends soon once `stop`
    // is set, as a failure.
    Outcome Run(platform::HttpClient& client, platform::HttpReceiver& whole,
                PatchProgress& progress, const std::atomic<bool>& stop);

    // Why a patch failed; a reason with a message was reported.
    const Error& Failure() const { return m_failure; }
    // Of a failed patch whose answer ended before all that was asked for
    // came: the bytes asked for, and those that came.
    bool Cut() const { return m_bCut; }
    std::uint64_t Asked() const { return m_nTotal; }
    std::uint64_t Fetched() const { return m_nFetched; }
    // How the request whose answer went to `whole` ended.
    platform::HttpResult WholeResult() const { return m_wholeResult; }

private:
    // The steps of Run. FetchDirectory gives the outcome when the patch ends
    // there, and none once *verified holds the directory.
    std::optional<Outcome> FetchDirectory(RemoteFile& remote, platform::HttpReceiver& whole,
                                          PatchProgress& progress, const std::atomic<bool>& stop,
                                          std::optional<VerifiedDirectory>* verified);
    Outcome PatchFiles(platform::HttpClient& client, RemoteFile& remote,
                       const VerifiedDirectory& directory, PatchProgress& progress,
                       const std::atomic<bool>& stop);
    bool MakeFolders(const VerifiedDirectory& directory, const PatchPlan& plan);
    bool InstallEntries(platform::HttpClient& client, PatchRun& run, const PatchPlan& plan,
                        std::uint64_t fetched, std::chrono::steady_clock::duration planned,
                        PatchProgress& progress, const std::atomic<bool>& stop);
    bool FetchRanges(platform::HttpClient& client, PatchRun& run,
                     const std::vector<platform::ByteRange>& ranges, const std::atomic<bool>& stop);
    // The full check of a package whose directory gives no SHA-256 for its
    // files: Patched when every file has its entry's size and CRC-32.
    Outcome CompareByCrc(const ZipDirectory& directory, PatchProgress& progress,
                         const std::atomic<bool>& stop);
    Outcome Fail(Error error);

    const PatchTerms m_terms;
    Error m_failure;
    bool m_bCut = false;
    std::uint64_t m_nTotal = 0;
    std::uint64_t m_nFetched = 0;
    platform::HttpResult m_wholeResult = platform::HttpResult::NoResponse;
};
