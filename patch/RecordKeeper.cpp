#include "patch/RecordKeeper.h"

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "base/Report.h"

namespace {

// How often the record of what is installed is saved while files come. The
// files it names are made durable just before; syncing them more often, as
// they come, makes a first install by ranges slower, not faster: the syncs
// then stand in the way of the files still being put into place.
constexpr std::chrono::seconds kRecordInterval{2};

}  // namespace

RecordKeeper::RecordKeeper(InstallRecord& record, std::wstring path, std::wstring folder,
                           std::string key, bool changed, const std::vector<std::wstring>& read)
    : m_record(record),
      m_strPath(std::move(path)),
      m_strKey(std::move(key)),
      m_bChanged(changed),
      m_unsynced(std::move(folder)) {
    for (const std::wstring& file : read) {
        m_unsynced.Add(file);
    }
    try {
        m_thread = std::thread([this] { Keep(); });
    } catch (const std::system_error&) {
        // Saved at the end only.
    }
}

void RecordKeeper::Add(const std::string& name, const std::wstring& place,
                       const platform::FileStamp& stamp, const Sha256Digest& sha256) {
    const std::lock_guard<std::mutex> lock(m_lock);
    m_record.Set(name, {m_strKey, stamp, sha256});
    m_unsynced.Add(place);
    m_bChanged = true;
}

void RecordKeeper::Retain(const std::set<std::string>& names) {
    const std::lock_guard<std::mutex> lock(m_lock);
    m_bChanged = m_record.Retain(m_strKey, names) || m_bChanged;
}

bool RecordKeeper::Finish() {
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_bEnding = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    Save();
    const std::lock_guard<std::mutex> lock(m_lock);
    return !m_bLost;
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
    std::optional<DurableFiles> files;
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        if (!m_bChanged || m_bLost) {
            return;
        }
        copy = m_record;
        files = m_unsynced.Take();
        m_bChanged = false;
    }
    Error error;
    if (!files->MakeDurable(&error)) {
        // A sync that failed once may not be tried again: the system may
        // have dropped what it could not write.
        Report("the record of what is installed was not saved", error);
        const std::lock_guard<std::mutex> lock(m_lock);
        m_bLost = true;
        return;
    }
    if (!copy->Save(m_strPath)) {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_bChanged = true;
    }
}
