#pragma once
// Saves the record of what is installed now and then while a patch puts
// files into place, and once more at the end; each save comes after
// everything it records was made durable, so that the record never stands
// for a file that a power cut could take back.
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Digest.h"
#include "install/DurableFiles.h"
#include "install/InstallRecord.h"
#include "platform/filesystem.h"

class RecordKeeper {
public:
    // `changed`: the record holds more than its file; `read`: the files whose
    // reading told it what they hold. What is added to it is of the package
    // `key`, whose files lie below the game folder `folder`.
    RecordKeeper(InstallRecord& record, std::wstring path, std::wstring folder, std::string key,
                 bool changed, const std::vector<std::wstring>& read);
    ~RecordKeeper() { Finish(); }
    RecordKeeper(const RecordKeeper&) = delete;
    RecordKeeper& operator=(const RecordKeeper&) = delete;

    // The file `name` was put into place at `place`, with these contents.
    // Any thread.
    void Add(const std::string& name, const std::wstring& place, const platform::FileStamp& stamp,
             const Sha256Digest& sha256);
    // The package has the files `names` and no others.
    void Retain(const std::set<std::string>& names);
    // Ends the saving thread and saves what is left; whether every file it
    // was told of is durable.
    bool Finish();

private:
    void Keep();
    void Save();

    InstallRecord& m_record;
    const std::wstring m_strPath;
    const std::string m_strKey;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_bChanged = false;
    bool m_bEnding = false;
    // A file could not be made durable: no record that names it is saved.
    bool m_bLost = false;
    // What the record was told of since it was last saved, not yet durable.
    DurableFiles m_unsynced;
    std::thread m_thread;
};
