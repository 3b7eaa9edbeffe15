#pragma once
// The update engine's record: the local and the remote version manifest, and
// the window that hears about the work. One instance serves the whole program.
#include <map>
#include <memory>
#include <string>

#include "platform/window.h"
#include "update/ConfigEntry.h"

class CUpdateManager {
public:
    // Key to entry; keys compare byte by byte. The map owns its entries.
    using EntryMap = std::map<std::string, std::unique_ptr<ConfigEntry>>;

    // The one manager, created on first use with the default entry in place.
    static CUpdateManager* GetInstance();
    // Destroys the manager with all its entries.
    static void ReleaseInstance();

    // Adds the entries of the manifest `name`, placed in the program's folder,
    // to `entries`. False, with `entries` unchanged, when it cannot be read.
    static bool ParseConfigFile(const std::string& name, EntryMap& entries);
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

    // Starts a check that reports to `notifyWnd`: reads the local manifest and
    // requests the manifest.
    void BeginCheck(platform::WindowHandle notifyWnd);
    // The start command: a new check, unless a download worker was ever
    // started in this run or the game's launcher runs.
    void RestartCheck(platform::WindowHandle notifyWnd);
    // Has the downloader fetch `url` into `tempFile` in the program's folder.
    void RequestDownload(const std::string& url, const std::string& tempFile,
                         const std::string& key);
    // Reads the downloaded manifest into the remote map.
    void LoadRemoteManifest();
    // The step after `key`: its next key is checked, or the check finishes.
    void ContinueAfter(const std::string& key);
    void CheckKey(const std::string& key, const std::string& next);
    // Adopts the remote entry of `key`; false, with a text to the window,
    // when the remote manifest has none or its file names lead out of the
    // program's folder.
    bool ReplaceFromRemote(const std::string& key);
    // Unpacks the downloaded package of `key` into the program's folder and
    // deletes it, or tells the window why it could not.
    void ExtractPackage(const std::string& key);
    // The last step: replaces the local manifest, starts the game unless it
    // runs, and ends the launcher.
    void FinishUpdate();

    EntryMap m_localEntries;
    EntryMap m_remoteEntries;
    platform::WindowHandle m_hNotifyWnd = 0;  // none until a check begins
    // A package of the current check failed to unpack: the local manifest
    // must not claim its version yet.
    bool m_bExtractFailed = false;
    // Manifests requested in the current check.
    int m_nManifestFetches = 0;
};
