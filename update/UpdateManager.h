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

    EntryMap m_localEntries;
    EntryMap m_remoteEntries;
    platform::WindowHandle m_hNotifyWnd = 0;  // none until a check begins
};
