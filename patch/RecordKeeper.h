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

#include "base/Digest.h"
#include "install/InstallRecord.h"
#include "platform/filesystem.h"

class RecordKeeper {
public:
    // `changed`: the record holds more than its file. What is added to it is
    // of the package `key`.
    RecordKeeper(InstallRecord& record, std::wstring path, std::wstring folder, std::string key,
                 bool changed);
    ~RecordKeeper() { Finish(); }
    RecordKeeper(const RecordKeeper&) = delete;
    RecordKeeper& operator=(const RecordKeeper&) = delete;

    // The file `name` was put into place, with these contents. Any thread.
    void Add(const std::string& name, const platform::FileStamp& stamp, const Sha256Digest& sha256);
    // The package has the files `names` and no others.
    void Retain(const std::set<std::string>& names);
    // Ends the saving thread and saves what is left.
    void Finish();

private:
    void Keep();
    void Save();

    InstallRecord& m_record;
    const std::wstring m_strPath;
    const std::wstring m_strFolder;
    const std::string m_strKey;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_bChanged = false;
    bool m_bEnding = false;
    std::thread m_thread;
};
