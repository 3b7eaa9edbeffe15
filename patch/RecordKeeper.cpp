#include "patch/RecordKeeper.h"

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

namespace {

// How often the record of what is installed is saved while files come.
constexpr std::chrono::seconds kRecordInterval{2};

}  // namespace

RecordKeeper::RecordKeeper(InstallRecord& record, std::wstring path, std::wstring folder,
                           std::string key, bool changed)
    : m_record(record),
      m_strPath(std::move(path)),
      m_strFolder(std::move(folder)),
      m_strKey(std::move(key)),
      m_bChanged(changed) {
    try {
        m_thread = std::thread([this] { Keep(); });
    } catch (const std::system_error&) {
        // Saved at the end only.
    }
}

void RecordKeeper::Add(const std::string& name, const platform::FileStamp& stamp,
                       const Sha256Digest& sha256) {
    const std::lock_guard<std::mutex> lock(m_lock);
    m_record.Set(name, {m_strKey, stamp, sha256});
    m_bChanged = true;
}

void RecordKeeper::Retain(const std::set<std::string>& names) {
    const std::lock_guard<std::mutex> lock(m_lock);
    m_bChanged = m_record.Retain(m_strKey, names) || m_bChanged;
}

void RecordKeeper::Finish() {
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_bEnding = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    Save();
}

void RecordKeeper::Keep() {
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_wake.wait_for(lock, kRecordInterval, [this] { return m_bEnding; })) {
        lock.unlock();
        Save();
        lock.lock();
    }
}

void RecordKeeper::Save() {
    std::optional<InstallRecord> copy;
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        if (!m_bChanged) {
            return;
        }
        copy = m_record;
        m_bChanged = false;
    }
    if (!platform::SyncFileSystem(m_strFolder) || !copy->Save(m_strPath)) {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_bChanged = true;
    }
}
