#pragma once
// The update engine's instance: the local and the remote version manifest, and
// the window that is told of the work. One instance serves the whole program.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Digest.h"
#include "base/WorkerThread.h"
#include "manifest/ConfigEntry.h"
#include "manifest/ManifestSignature.h"
#include "manifest/TrustedKeys.h"
#include "platform/window.h"
#include "transfer/DownloadRequest.h"
#include "update/DownloadReport.h"

struct ExtractionJob;

class CUpdateManager {
public:
    // Key to entry; keys compare byte by byte. The map owns its entries.
    using EntryMap = std::map<std::string, std::unique_ptr<ConfigEntry>>;

    // The one manager, created on first use with the default entry in place.
    static CUpdateManager* GetInstance();
    CUpdateManager() = default;
    // Stops the sweep of stale temporary files and waits for it.
    ~CUpdateManager();
    CUpdateManager(const CUpdateManager&) = delete;
    CUpdateManager& operator=(const CUpdateManager&) = delete;
    // Destroys the manager with all its entries.
    static void ReleaseInstance();

    // Adds the entries of the manifest `name`, placed in the program's folder,
    // to `entries`. False, with `entries` unchanged, when it cannot be read.
    static bool ParseConfigFile(const std::string& name, EntryMap& entries);
    // The descrambled text of the manifest `name` in the program's folder.
    static std::optional<std::string> ReadManifest(const std::string& name);
    // Adds the entries of a descrambled manifest text to `entries`.
    static void ParseConfigText(const std::string& text, EntryMap& entries);
    // Stores a copy of `entry` under its key, replacing any entry there.
    static void StoreEntryCopy(const ConfigEntry& entry, EntryMap& entries);
    static const ConfigEntry* FindEntry(const std::string& key, const EntryMap& entries);

    // Empties both maps and installs the default "VERSION_FILE" entry, its URL
    // taken from "testconfig.txt" in the working folder when that exists.
    void ResetToDefaults();

    // Whether both maps hold an entry for `key` and the two are equal in every
    // field. Versions are not ordered: any difference is a change.
    bool IsUnchanged(const std::string& key) const;

    // The update pipeline. A check walks the chain "VERSION_FILE",
    // "LAUNCH_FILE", "GAME_FILE", "LAUNCHUP_FILE", "END": each key whose local
    // and remote entries differ is adopted and downloaded, and its result
    // comes back through the window (code 6) to ContinueAfter.

    // Whether the download of `key` is a ZIP package to unpack.
    static bool IsPackageKey(const std::string& key);

    // Starts a check that reports to `notifyWnd`: reads the local manifest and
    // requests the manifest.
    void BeginCheck(platform::WindowHandle notifyWnd);
    // The start command: a new check, unless a download worker was ever
    // started in this run or the game's launcher runs.
    void RestartCheck(platform::WindowHandle notifyWnd);
    // Has the downloader fetch `url` into `tempFile` in the program's folder;
    // `unchanged` of a package whose version did not change, which the
    // downloader fetches only where its installed files need it. False when
    // nothing was asked for: the entry names no URL or no file.
    bool RequestDownload(const std::string& url, const std::string& tempFile,
                         const std::string& key, bool unchanged = false);
    // The places where the item `key` at `url` may be fetched, in the order
    // they are tried: `url`, then for the manifest the build's other hosts
    // when `url` is the manifest's URL on one of them, and for a file whose
    // digest the accepted manifest gives, its place below each of that
    // manifest's mirrors.
    std::vector<std::string> PlacesFor(const std::string& key, const std::string& url) const;
    // After the download of the current item failed: has the downloader
    // fetch it from its next place and returns true, or returns false when
    // it failed at every place.
    bool TryNextPlace();
    // How the download of `request` goes, and what it must be: the one place
    // where a whole download, a patch by range and a look at the installed
    // files are chosen between, from what the accepted manifest says of the
    // item.
    DownloadTerms TermsFor(const DownloadRequest& request, bool unchanged);
    // Replaces the remote map with the entries of the downloaded manifest
    // once it passes AcceptRemoteManifest; false, with a text to the window,
    // when it does not and the check must stop. A manifest that cannot be
    // read leaves the remote map empty.
    bool LoadRemoteManifest();
    // Whether a downloaded manifest may be used. With root keys built in, it
    // must carry the certificate of the key that signed it, which the
    // trusted keys take (m_trustedKeys); with a public key built in, it
    // must verify with that key. Either way it needs a digest for every
    // download, must be unexpired, and be no older than the local manifest
    // when that is signed, nor than the manifest of this check that named
    // it. In every
    // build its SHA256, UNPACKED, DIRECTORY, MIRROR and SIGNATURE lines must
    // be well formed; they replace what the downloads of the entries must
    // be, and where else they may be fetched.
    bool AcceptRemoteManifest(const std::string& text);
    // The step after `key`: its next key is checked, or the check finishes.
    void ContinueAfter(const std::string& key);
    void CheckKey(const std::string& key, const std::string& next);
    // Whether the manifest entry `manifest` names the place and the file of
    // the manifest that was fetched last.
    bool WasJustFetched(const ConfigEntry& manifest) const;
    // Adopts the remote entry of `key`; false, with a text to the window,
    // when the remote manifest has none or its file names lead out of the
    // program's folder.
    bool ReplaceFromRemote(const std::string& key);
    // Has the downloaded package of `key` unpacked into the program's folder
    // on the unpacking thread; FinishExtraction follows when it has ended.
    void ExtractPackage(const std::string& key);
    // The unpacking of a package has ended (the unpacking thread deleted a
    // package it unpacked): the window is told when it could not be
    // unpacked, and the chain goes on.
    void FinishExtraction(const ExtractionJob& job);
    // The last step: replaces the local manifest, starts the game unless it
    // runs, and ends the launcher.
    void FinishUpdate();

    EntryMap m_localEntries;
    EntryMap m_remoteEntries;
    platform::WindowHandle m_hNotifyWnd = 0;  // none until a check begins
    // Tells the window how each download goes, and keeps its result.
    DownloadReport m_downloadReport;
    // A package of the current check failed to unpack: the local manifest
    // must not claim its version yet.
    bool m_bExtractFailed = false;
    // Manifests requested in the current check.
    int m_nManifestFetches = 0;
    // The packages of the current check that were downloaded, or whose
    // installed files were looked at.
    std::set<std::string> m_packagesSeen;
    // The player asked for a full check: every installed file of every package
    // is read and compared with its entry, whatever the record knows.
    bool m_bRepair = false;
    // With root keys built in: the roots and the certificate version this
    // launcher trusts, from what it kept in the game folder, the installed
    // manifest and each manifest it accepted; and the kept text as it was
    // read, so that it is written only when it changed.
    std::optional<TrustedKeys> m_trustedKeys;
    std::string m_keptKeys;
    // The serial of the local manifest when it carries a valid signature.
    std::optional<std::uint64_t> m_nLocalSerial;
    // The serial of the last manifest this check accepted, with a key built in.
    std::optional<std::uint64_t> m_nCheckSerial;
    // What the last accepted manifest says each entry's download must be,
    // and what each package may unpack to; they always belong to the
    // manifest whose entries the remote map holds.
    std::map<std::string, FileDigest> m_remoteDigests;
    std::map<std::string, std::uint64_t> m_remoteUnpackedSizes;
    std::map<std::string, FileDigest> m_remoteDirectories;
    std::vector<ManifestMirror> m_remoteMirrors;

    // The item that was asked for last: where it may be fetched, and at
    // which of those places it is being fetched.
    struct CurrentItem {
        std::string key;
        std::string tempFile;
        bool unchanged = false;
        std::vector<std::string> places;
        std::size_t place = 0;
    };
    std::optional<CurrentItem> m_currentItem;

private:
    // Has the downloader fetch the current item from its current place.
    void StartDownload();
    // With root keys built in: what the launcher kept and the installed
    // manifest `local` tell it to trust.
    void LoadTrustedKeys(const std::optional<std::string>& local);
    // The signature check of a downloaded manifest by the build's root or
    // public key; none, with the reason in *failure, when it fails or the
    // build has neither.
    // The certificate check goes into *certified.
    std::optional<ManifestVerification> VerifySignature(const std::string& text,
                                                        std::optional<CertifiedManifest>* certified,
                                                        std::string* failure);
    // Why a manifest whose signature verified may still not be used: it
    // expired, or its serial is lower than one seen. Empty when it may.
    std::string RefusalOf(const ManifestVerification& verification) const;
    // Keeps what the trusted keys now hold in the game folder, when that
    // changed.
    void KeepTrustedKeys();

    // Removes what earlier runs left of their temporary files; started by the
    // first check of a run.
    std::unique_ptr<CWorkerThread> m_pSweep;
    std::atomic<bool> m_bStopSweep{false};
};
