#include "patch/InstalledFiles.h"

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "archive/ZipEntry.h"
#include "install/DurableFiles.h"
#include "install/InstallRecord.h"
#include "install/Verification.h"
#include "patch/FileReading.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"

namespace {

// The files that the record has for one package, looked at and read where
// their time changed.
class RecordedFiles {
public:
    RecordedFiles(const std::wstring& folder, std::string key, const std::atomic<bool>& stop)
        : m_strBase(folder + platform::kPathSeparator),
          m_strRecordPath(m_strBase + kStateFolderName + platform::kPathSeparator +
                          kInstallRecordName),
          m_strKey(std::move(key)),
          m_stop(stop),
          m_record(InstallRecord::Load(m_strRecordPath)),
          m_files(m_record.FilesOf(m_strKey)),
          m_states(m_files.size(), State::Intact),
          m_places(m_files.size()) {}

    bool Empty() const { return m_files.empty(); }
    // One look at each file; false when one is gone or of another size.
    bool LookAtEach(bool readChanged);
    // Reads the files whose time alone changed, and saves what the record is
    // told of them once the files are on the disk as they were read.
    void ReadChanged(const std::wstring& folder);

private:
    enum class State : std::uint8_t { Intact, Gone, Read };
    void Look(std::size_t i, bool readChanged);

    const std::wstring m_strBase;
    const std::wstring m_strRecordPath;
    const std::string m_strKey;
    const std::atomic<bool>& m_stop;
    InstallRecord m_record;
    const std::vector<std::pair<std::string, InstallRecord::File>> m_files;
    std::vector<State> m_states;
    std::vector<std::wstring> m_places;
    WorkerPool m_pool;
};

bool RecordedFiles::LookAtEach(bool readChanged) {
    for (std::size_t first = 0; first < m_files.size(); first += kLooksPerJob) {
        m_pool.Submit([this, first, readChanged](std::size_t) {
            const std::size_t end = std::min(m_files.size(), first + kLooksPerJob);
            for (std::size_t i = first; i < end && !m_stop.load(); ++i) {
                Look(i, readChanged);
            }
        });
    }
    m_pool.Wait();
    return std::find(m_states.begin(), m_states.end(), State::Gone) == m_states.end();
}

void RecordedFiles::Look(std::size_t i, bool readChanged) {
    const auto& [name, file] = m_files[i];
    std::wstring entryName = platform::FromUtf8(name);
    std::replace(entryName.begin(), entryName.end(), L'/', L'\\');
    std::optional<std::wstring> place = EntryPath(m_strBase, entryName, false, nullptr);
    // A name that no entry could have had is no file of a package.
    if (!place || place->empty()) {
        return;
    }
    const std::optional<platform::FileStamp> stamp = platform::StampOf(*place);
    if (!stamp || stamp->size != file.stamp.size) {
        m_states[i] = State::Gone;
    } else if (!(*stamp == file.stamp) && readChanged) {
        m_states[i] = State::Read;
        m_places[i] = std::move(*place);
    }
}

void RecordedFiles::ReadChanged(const std::wstring& folder) {
    std::vector<std::vector<char>> buffers(m_pool.Size());
    std::vector<std::optional<Hashed>> hashed(m_files.size());
    for (std::size_t i = 0; i < m_files.size(); ++i) {
        if (m_states[i] == State::Read) {
            m_pool.Submit([&, i](std::size_t worker) {
                hashed[i] = HashFile(m_places[i], buffers[worker], m_stop, [](std::uint64_t) {});
            });
        }
    }
    m_pool.Wait();
    DurableFiles read(folder);
    for (std::size_t i = 0; i < m_files.size(); ++i) {
        if (hashed[i]) {
            m_record.Set(m_files[i].first, {m_strKey, hashed[i]->stamp, hashed[i]->sha256});
            read.Add(m_places[i]);
        }
    }
    // The files were read as they are on the disk only once they are there.
    if (!read.Empty() && read.MakeDurable()) {
        m_record.Save(m_strRecordPath);
    }
}

// A file of a package's entry, with the CRC-32 its directory gives.
struct CrcFile {
    std::wstring place;
    std::uint32_t crc = 0;
};

// The files of the entries of `directory` below `base`, and their bytes in
// all; none when an entry cannot be described or its file is gone or of
// another size.
std::optional<std::vector<CrcFile>> FilesOfEntries(const ZipDirectory& directory,
                                                   const std::wstring& base, std::uint64_t* total) {
    std::vector<CrcFile> files;
    for (std::size_t i = 0; i < directory.entries.size(); ++i) {
        ZipEntryInfo info;
        if (!DescribeDirectoryEntry(directory.entries[i], static_cast<std::int32_t>(i), &info,
                                    nullptr)) {
            return std::nullopt;
        }
        const std::optional<std::wstring> place =
            EntryPath(base, info.name, info.IsFolder(), nullptr);
        if (!place) {
            return std::nullopt;
        }
        if (place->empty()) {
            continue;
        }
        const std::optional<platform::FileStamp> stamp = platform::StampOf(*place);
        if (!stamp || stamp->size != info.uncompressedSize) {
            return std::nullopt;
        }
        files.push_back({*place, directory.entries[i].crc});
        *total += info.uncompressedSize;
    }
    return files;
}

}  // namespace

bool InstalledFilesIntact(const std::wstring& folder, const std::string& key, bool readChanged,
                          const std::atomic<bool>& stop) {
    RecordedFiles files(folder, key, stop);
    if (files.Empty()) {
        return true;
    }
    if (!files.LookAtEach(readChanged) || stop.load()) {
        return false;
    }
    files.ReadChanged(folder);
    return !stop.load();
}

bool FilesMatchByCrc(const ZipDirectory& directory, const std::wstring& base, WorkerPool& pool,
                     const std::atomic<bool>& stop, const PlanReading& reading) {
    std::uint64_t total = 0;
    const std::optional<std::vector<CrcFile>> files = FilesOfEntries(directory, base, &total);
    if (!files) {
        return false;
    }
    ReadCounter counter(reading.onRead, total);
    std::vector<std::vector<char>> buffers(pool.Size());
    std::atomic<bool> differs{false};
    for (const CrcFile& file : *files) {
        pool.Submit([&](std::size_t worker) {
            if (differs.load()) {
                return;
            }
            uLong crc = crc32(0, nullptr, 0);
            const bool read =
                ReadFile(file.place, buffers[worker], stop,
                         [&](const char* data, std::size_t size) {
                             crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data), size);
                             counter(size);
                         })
                    .has_value();
            if (!read || crc != file.crc) {
                differs.store(true);
            }
        });
    }
    pool.Wait();
    return !differs.load() && !stop.load();
}
