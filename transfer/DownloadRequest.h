#pragma once
// One request to the download worker: what to fetch, where to, how, what the
// body must be, and who is told of it. The update chain decides the terms of
// each item in one place (CUpdateManager::TermsFor).
#include <memory>
#include <optional>
#include <string>

#include "install/DownloadSink.h"
#include "install/Verification.h"
#include "net/MinimumRate.h"
#include "patch/PackagePatch.h"
#include "transfer/DownloadEvents.h"

// Of a package whose version did not change: its installed files are
// looked at before anything is fetched, and it is fetched again only when the
// record of what is installed tells of one that is gone or changed.
struct InstalledCheck {
    std::wstring folder;  // the game folder, a full path
    // A file whose time alone changed is read (the manifest stands behind
    // each entry's digest); otherwise sizes alone count.
    bool readChanged = false;
};

// How the file is fetched, and what it must be.
struct DownloadTerms {
    // What the body must be for its file to be kept.
    DownloadCheck check;
    // Takes the body as it arrives (a package that unpacks meanwhile).
    std::shared_ptr<DownloadSink> sink;
    // The package patches the installed one where the server serves ranges
    // (CPackagePatch), and is downloaded whole only where it does not.
    std::optional<PatchTerms> patch;
    // When its installed files are all in place, nothing is fetched and the
    // download ends as a patch that found nothing to fetch, without a word.
    std::optional<InstalledCheck> installed;
    // What every answer must bring.
    MinimumRate minimumRate = kMinimumRate;
    // The kept file is made durable before the download ends: it stays as it
    // is, and the manifest that names it comes next. A package's file is
    // unpacked and deleted, the manifest's own copied, and neither needs it.
    bool durable = false;
};

struct DownloadRequest {
    std::wstring url;
    std::wstring savePath;  // a full path
    std::string key;        // of the manifest's entry, given back in the result
    DownloadEvents* events = nullptr;
    DownloadTerms terms;
};
