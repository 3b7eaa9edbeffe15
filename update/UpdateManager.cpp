/*
 * Keeps the one manager and fills and compares its entry maps. A manifest's text is read, split
 * into entries and copied into the caller's map, which is added to and not cleared, so a key that
 * occurs twice keeps its last entry.
 */
#include "update/UpdateManager.h"

#include "base/FileUtils.h"
#include "manifest/ManifestReader.h"
#include "manifest/Settings.h"
#include "platform/encoding.h"

namespace {

std::unique_ptr<CUpdateManager> g_instance;

}  // namespace

CUpdateManager* CUpdateManager::GetInstance() {
    if (!g_instance) {
        g_instance = std::make_unique<CUpdateManager>();
        g_instance->ResetToDefaults();
    }
    return g_instance.get();
}

void CUpdateManager::ReleaseInstance() {
    g_instance.reset();
}

CUpdateManager::~CUpdateManager() {
    // The flag is set first so that the wait is short. The sweep reads m_bStopSweep, which is
    // declared after m_pSweep and so destroyed before it; hence the explicit reset.
    m_bStopSweep.store(true);
    m_pSweep.reset();
}

bool CUpdateManager::ParseConfigFile(const std::string& name, EntryMap& entries) {
    const std::optional<std::string> text = ReadManifest(name);
    if (!text) {
        return false;
    }
    ParseConfigText(*text, entries);
    return true;
}

std::optional<std::string> CUpdateManager::ReadManifest(const std::string& name) {
    return ReadScrambledFile(platform::Narrow(MakeModulePath(platform::Widen(name))));
}

void CUpdateManager::ParseConfigText(const std::string& text, EntryMap& entries) {
    for (const ConfigEntry& entry : ReadEntries(text)) {
        StoreEntryCopy(entry, entries);
    }
}

void CUpdateManager::StoreEntryCopy(const ConfigEntry& entry, EntryMap& entries) {
    // Replacing a key destroys its old entry, and with it what a pointer from FindEntry refers to.
    entries.insert_or_assign(entry.key, std::make_unique<ConfigEntry>(entry));
}

const ConfigEntry* CUpdateManager::FindEntry(const std::string& key, const EntryMap& entries) {
    const auto found = entries.find(key);
    return found == entries.end() ? nullptr : found->second.get();
}

void CUpdateManager::ResetToDefaults() {
    m_localEntries.clear();
    m_remoteEntries.clear();
    ConfigEntry entry{"VERSION_FILE", "1.0.0.0.", "config.txt", "config_tmp.txt",
                      std::string(ManifestUrl())};
    // Taken as it stands: no blank is removed, and a final CR LF stays as an LF.
    if (const std::optional<std::string> url = ReadTextStream("testconfig.txt")) {
        // Without a NUL, find yields npos and the whole text is kept.
        entry.url = url->substr(0, url->find('\0'));
    }
    StoreEntryCopy(entry, m_localEntries);
}

// CheckKey must ask before ReplaceFromRemote, which makes both entries equal.
bool CUpdateManager::IsUnchanged(const std::string& key) const {
    const ConfigEntry* local = FindEntry(key, m_localEntries);
    const ConfigEntry* remote = FindEntry(key, m_remoteEntries);
    return local && remote && *local == *remote;
}
