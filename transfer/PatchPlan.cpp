/*
 * Works out which entries of a ZIP package must be fetched to bring a folder up to date, and
 * checks files already in place. PlanPatch goes from cheap to costly: a look at sizes, stamps and
 * the record, then hashing where the look left doubt, then a pass on the calling thread that
 * updates the record and sorts the fetches. Pool jobs write only to slots of their own, which the
 * calling thread reads after Wait. InstalledFilesIntact starts from the record instead of a
 * directory; FilesMatchByCrc needs a directory but no record.
 */
#include "transfer/PatchPlan.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "transfer/WorkerPool.h"

namespace {

// Each worker's buffer grows to this size and is used again for its next file, so memory depends
// on the pool's size and not on the files.
constexpr std::size_t kReadChunk = 256 * 1024;

// Hands each piece of the file at `path` to `take` and returns its stamp
// while it was read; none when it cannot be read, or changed meanwhile.
std::optional<platform::FileStamp> ReadFile(
    const std::wstring& path, std::vector<char>& buffer, const std::atomic<bool>& stop,
    const std::function<void(const char*, std::size_t)>& take) {
    // Stamped before the open, so that a file replaced between the two calls also shows as a
    // change at the end.
    const std::optional<platform::FileStamp> before = platform::StampOf(path);
    const auto file = before ? platform::File::Open(path, platform::File::Mode::Read) : nullptr;
    if (!file) {
        return std::nullopt;
    }
    buffer.resize(kReadChunk);
    for (std::uint64_t at = 0;;) {
        // Looked at between chunks: a stop waits for one read at most, however large the file is.
        if (stop.load(std::memory_order_relaxed)) {
            return std::nullopt;
        }
        const std::int64_t n = file->ReadAt(buffer.data(), buffer.size(), at);
        if (n < 0) {
            return std::nullopt;
        }
        // Zero bytes mean the end of the file. A short read does no harm, since `at` moves on by
        // what really came.
        if (n == 0) {
            break;
        }
        take(buffer.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    // A file that is gone by now gives an empty stamp, which differs too. `take` has had all the
    // data by then, so callers must drop what they gathered from it when nothing is returned.
    if (platform::StampOf(path) != before) {
        return std::nullopt;
    }
    return before;
}

// The SHA-256 of the file at `path`, and its stamp while it was read.
struct Hashed {
    platform::FileStamp stamp;
    Sha256Digest sha256{};
};
std::optional<Hashed> HashFile(const std::wstring& path, std::vector<char>& buffer,
                               const std::atomic<bool>& stop,
                               const std::function<void(std::uint64_t)>& onRead) {
    Sha256 sha256;
    const std::optional<platform::FileStamp> stamp =
        ReadFile(path, buffer, stop, [&](const char* data, std::size_t size) {
            sha256.Update(std::string_view(data, size));
            onRead(size);
        });
    if (!stamp) {
        return std::nullopt;
    }
    return Hashed{*stamp, sha256.Finish()};
}

// Adds up the bytes read on every thread and tells `reading` of them.
class ReadCounter {
public:
    ReadCounter(const PlanReading& reading, std::uint64_t total)
        : m_onRead(reading.onRead), m_nTotal(total) {
        // Announces the total before the first job runs; with nothing to read there is no report
        // at all.
        if (m_onRead && total > 0) {
            m_onRead(0, total);
        }
    }
    void operator()(std::uint64_t bytes) {
        if (m_onRead) {
            // The callback runs under the lock, so reports come one at a time and with rising
            // counts. A slow callback holds up every worker that reads.
            const std::lock_guard<std::mutex> lock(m_lock);
            m_nRead += bytes;
            m_onRead(m_nRead, m_nTotal);
        }
    }

private:
    // A reference into the caller's PlanReading, which must outlive the counter.
    const std::function<void(std::uint64_t, std::uint64_t)>& m_onRead;
    const std::uint64_t m_nTotal;
    std::mutex m_lock;
    std::uint64_t m_nRead = 0;
};

// The look at each file is cut into jobs of this many.
constexpr std::size_t kLooksPerJob = 256;

}  // namespace

// Changes `record` but does not save it: `learned` in the plan tells the caller that there is
// something new in it. Once `stop` is raised, entries may be left without a look and still land in
// `fetch` with empty fields, so the plan is usable only while `stop` is unset.
PatchPlan PlanPatch(const VerifiedDirectory& directory, const std::wstring& base,
                    const std::string& key, InstallRecord& record, const ResumeStore& resume,
                    WorkerPool& pool, const std::atomic<bool>& stop, const PlanReading& reading) {
    PatchPlan plan;
    const std::vector<ZipDirectoryEntry>& entries = directory.Directory().entries;
    // What one look at an entry's file tells: it holds the entry, or only a
    // read can tell, or the entry is fetched; or the entry names folders, or
    // cannot be installed at all.
    struct Look {
        // Fetch is the default: a file that is missing or has another size stays on it without
        // further tests.
        enum class Kind { InPlace, Fetch, Read, Folder, Unwritable } kind = Kind::Fetch;
        PatchEntry entry;
        Sha256Digest sha256{};
        std::string problem;  // of an unwritable one
        std::optional<Hashed> hashed;
    };
    std::vector<Look> looks(entries.size());
    const auto look = [&](std::size_t i, Look& result) {
        PatchEntry& entry = result.entry;
        std::string error;
        std::optional<std::wstring> place;
        // When this fails, `place` stays empty and `error` holds the reason, which leads to
        // Unwritable below.
        if (DescribeDirectoryEntry(entries[i], static_cast<std::int32_t>(i), &entry.info, &error)) {
            place = EntryPath(base, entry.info.name,
                              (entry.info.attributes & kAttributeDirectory) != 0, &error);
        }
        const std::optional<Sha256Digest> sha256 = EntryDigest(entries[i]);
        // An empty place marks an entry that only names folders. It has no content to check and so
        // needs no digest.
        if (place && !place->empty() && !sha256) {
            place.reset();
            error = "its directory header carries no SHA-256";
        }
        if (!place) {
            const std::wstring name =
                entry.info.name.empty() ? platform::FromUtf8(entries[i].name) : entry.info.name;
            result.kind = Look::Kind::Unwritable;
            result.problem = "\"" + platform::ToUtf8(name) + "\": " + error;
            return;
        }
        // The directory's times are the ones its digest vouches for.
        ApplyExtendedTimes(entries[i].extra, entry.info);
        if (place->empty()) {
            result.kind = Look::Kind::Folder;
            return;
        }
        entry.index = i;
        entry.place = std::move(*place);
        entry.recordName = RecordName(entry.info.name);
        // The local header's offset for now. The resume store is asked by this value, so it may
        // move only after the last call to the store.
        entry.from = entries[i].localHeaderOffset;
        entry.limit = entries[i].limit;
        result.sha256 = *sha256;
        const std::optional<platform::FileStamp> stamp = platform::StampOf(entry.place);
        entry.replaced = stamp ? stamp->size : 0;
        if (stamp && stamp->size == entry.info.uncompressedSize) {
            // In this scope a file of the right size is enough; neither the record nor the content
            // is consulted.
            if (reading.scope == PatchScope::Missing) {
                result.kind = Look::Kind::InPlace;
                return;
            }
            const bool every = reading.scope == PatchScope::Every;
            // Empty when the record cannot vouch for the file with this stamp. An empty value
            // equals no digest, so such a file does not pass as in place.
            const std::optional<Sha256Digest> known = record.Known(entry.recordName, *stamp);
            if (known == result.sha256 && !every) {
                result.kind = Look::Kind::InPlace;
                return;
            }
            // A file of the entry's own size and time may be the entry's,
            // put into place by a run that ended before its record was saved.
            if (!known || stamp->modification == entry.info.modificationTime || every) {
                // What is left stays on Fetch: the record knows other content for the file and its
                // time is not the entry's, so a read would tell nothing new.
                result.kind = Look::Kind::Read;
            }
        }
    };
    // A look at each file, side by side: a large game has thousands. The
    // record is only read meanwhile.
    for (std::size_t first = 0; first < entries.size(); first += kLooksPerJob) {
        // `first` is copied because the loop changes it while jobs run. With 600 entries there are
        // three jobs: 0 to 255, 256 to 511 and 512 to 599.
        pool.Submit([&, first](std::size_t) {
            const std::size_t end = std::min(entries.size(), first + kLooksPerJob);
            for (std::size_t i = first; i < end && !stop.load(); ++i) {
                look(i, looks[i]);
            }
        });
    }
    // The jobs read the record, and Claim below may change it: none of them may still be running.
    pool.Wait();
    std::uint64_t toRead = 0;
    for (const Look& look : looks) {
        if (!look.entry.recordName.empty()) {
            plan.files.insert(look.entry.recordName);
        }
        // A file in place that a record of the first launchers knows, or
        // that came from another package, now belongs to this one.
        if (look.kind == Look::Kind::InPlace && record.Claim(look.entry.recordName, key)) {
            plan.learned = true;
        }
        if (look.kind == Look::Kind::Read) {
            toRead += look.entry.info.uncompressedSize;
        }
    }
    // Only Fetch and Read remain. From here on `looks` keeps its size, so the jobs below can hold
    // references to its elements.
    std::erase_if(looks, [&](Look& look) {
        switch (look.kind) {
            case Look::Kind::Unwritable:
                plan.unwritable.push_back(std::move(look.problem));
                return true;
            case Look::Kind::Folder:
                plan.folders.push_back(std::move(look.entry.info));
                return true;
            case Look::Kind::InPlace:
                return true;
            default:
                return false;
        }
    });

    // The reading and the checks of what earlier runs left, side by side.
    std::vector<std::vector<char>> buffers(pool.Size());
    ReadCounter counter(reading, toRead);
    plan.read = toRead;
    for (Look& look : looks) {
        const bool read = look.kind == Look::Kind::Read;
        const bool resumable = look.entry.info.compressedSize >= kResumableEntry;
        if (!read && !resumable) {
            continue;
        }
        // `look` refers to the element itself and stays valid until Wait, while the two flags are
        // locals of the loop and must be copied. The worker's number picks a buffer that no other
        // thread uses.
        pool.Submit([&, read, resumable](std::size_t worker) {
            if (read) {
                look.hashed = HashFile(look.entry.place, buffers[worker], stop, std::ref(counter));
                if (look.hashed && look.hashed->sha256 == look.sha256) {
                    return;
                }
            }
            if (resumable && !stop.load()) {
                // Reached by files that were not read, could not be read, or turned out to hold
                // something else.
                look.entry.resumed = resume.Take(look.entry.from, look.entry.info.uncompressedSize);
            }
        });
    }
    pool.Wait();
    for (Look& look : looks) {
        const bool resumable = look.entry.info.compressedSize >= kResumableEntry;
        if (look.hashed) {
            // A digest that differs is recorded as well: a later run can then often decide on a
            // fetch without reading the file again.
            record.Set(look.entry.recordName, {key, look.hashed->stamp, look.hashed->sha256});
            plan.learned = true;
            if (look.hashed->sha256 == look.sha256) {
                // It holds the content: what an earlier run left of it is of no use.
                if (resumable) {
                    resume.Forget(look.entry.from);
                }
                continue;
            }
        }
        if (const auto& resumed = look.entry.resumed) {
            // Taken up only inside the entry's own bytes.
            const PatchEntry& entry = look.entry;
            // The offset is compared with the limit before the subtraction, which would otherwise
            // wrap around in unsigned arithmetic. The last test leaves at least one byte to fetch.
            const bool inside = resumed->dataOffset >= entry.from + kZipLocalHeaderSize &&
                                resumed->dataOffset <= entry.limit &&
                                entry.info.compressedSize <= entry.limit - resumed->dataOffset &&
                                resumed->point.in < entry.info.compressedSize;
            if (inside) {
                // The fetch skips what was already unpacked: with data at 1,050 and 50,000,000
                // compressed bytes used, it starts at 50,001,050. The sort below goes by this
                // moved start.
                look.entry.from = resumed->dataOffset + resumed->point.in;
            } else {
                // What does not fit is dropped, and the entry is fetched from its local header on.
                resume.Forget(look.entry.from);
                look.entry.resumed.reset();
            }
        }
        plan.fetch.push_back(std::move(look.entry));
    }
    // The directory may name the entries in another order than their bytes.
    std::sort(plan.fetch.begin(), plan.fetch.end(),
              [](const PatchEntry& a, const PatchEntry& b) { return a.from < b.from; });
    return plan;
}

// Does nothing unless the environment variable names a file. Lines are appended, and a file that
// cannot be opened is passed over silently.
void NotePatchStats(const std::string& line) {
    if (const char* stats = std::getenv("QUORVIN_PATCH_STATS")) {
        if (std::FILE* out = std::fopen(stats, "a")) {
            std::fprintf(out, "%s\n", line.c_str());
            std::fclose(out);
        }
    }
}

// One digit after the point: 1,234,567 nanoseconds become "1.2".
std::string MillisecondsOf(std::chrono::steady_clock::duration duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f",
                  std::chrono::duration<double, std::milli>(duration).count());
    return text;
}

// False when a recorded file is missing or has another size, or on a stop. A changed stamp alone
// is no failure: with `readChanged` the file is hashed and the result recorded, not compared here;
// PlanPatch compares it with the directory's digest.
bool InstalledFilesIntact(const std::wstring& folder, const std::string& key, bool readChanged,
                          const std::atomic<bool>& stop) {
    const std::wstring state = folder + platform::kPathSeparator + kStateFolderName;
    const std::wstring recordPath = state + platform::kPathSeparator + kInstallRecordName;
    InstallRecord record = InstallRecord::Load(recordPath);
    const std::vector<std::pair<std::string, InstallRecord::File>> files = record.FilesOf(key);
    // With nothing recorded under the key there is nothing to miss, and no pool is started.
    if (files.empty()) {
        return true;
    }
    WorkerPool pool;
    const std::wstring base = folder + platform::kPathSeparator;
    enum class State : std::uint8_t { Intact, Gone, Read };
    // Intact is also the state of files not looked at, which is why `stop` is tested before the
    // states are trusted.
    std::vector<State> states(files.size(), State::Intact);
    std::vector<std::wstring> places(files.size());
    for (std::size_t first = 0; first < files.size(); first += kLooksPerJob) {
        pool.Submit([&, first](std::size_t) {
            const std::size_t end = std::min(files.size(), first + kLooksPerJob);
            for (std::size_t i = first; i < end && !stop.load(); ++i) {
                const auto& [name, file] = files[i];
                std::wstring entryName = platform::FromUtf8(name);
                // Recorded names separate folders with a slash, while EntryPath is given
                // backslashes here.
                std::replace(entryName.begin(), entryName.end(), L'/', L'\\');
                std::string error;
                std::optional<std::wstring> place = EntryPath(base, entryName, false, &error);
                // A name that no entry could have had is no file of a package.
                if (!place || place->empty()) {
                    continue;
                }
                const std::optional<platform::FileStamp> stamp = platform::StampOf(*place);
                if (!stamp || stamp->size != file.stamp.size) {
                    states[i] = State::Gone;
                } else if (!(*stamp == file.stamp) && readChanged) {
                    // Without `readChanged`, a file of the right size but another time stays
                    // Intact.
                    states[i] = State::Read;
                    places[i] = std::move(*place);
                }
            }
        });
    }
    pool.Wait();
    // One missing file settles the answer before anything is hashed.
    if (stop.load() || std::find(states.begin(), states.end(), State::Gone) != states.end()) {
        return false;
    }
    std::vector<std::vector<char>> buffers(pool.Size());
    std::vector<std::optional<Hashed>> hashed(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (states[i] == State::Read) {
            pool.Submit([&, i](std::size_t worker) {
                hashed[i] = HashFile(places[i], buffers[worker], stop, [](std::uint64_t) {});
            });
        }
    }
    pool.Wait();
    bool learned = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (hashed[i]) {
            record.Set(files[i].first, {key, hashed[i]->stamp, hashed[i]->sha256});
            learned = true;
        }
    }
    // The files were read as they are on the disk only once they are there.
    if (learned && platform::SyncFileSystem(folder)) {
        // If the sync fails, the new digests are dropped with `record`, and a later call has to
        // read those files again.
        record.Save(recordPath);
    }
    return !stop.load();
}

// Stamps and sizes of all entries are checked first, so a missing file or a wrong size costs no
// reading. An entry that cannot be described or placed also gives false.
bool FilesMatchByCrc(const ZipDirectory& directory, const std::wstring& base, WorkerPool& pool,
                     const std::atomic<bool>& stop, const PlanReading& reading) {
    struct File {
        std::wstring place;
        std::uint32_t crc = 0;
    };
    std::vector<File> files;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < directory.entries.size(); ++i) {
        ZipEntryInfo info;
        std::string error;
        if (!DescribeDirectoryEntry(directory.entries[i], static_cast<std::int32_t>(i), &info,
                                    &error)) {
            return false;
        }
        const bool folder = (info.attributes & kAttributeDirectory) != 0;
        const std::optional<std::wstring> place = EntryPath(base, info.name, folder, &error);
        if (!place) {
            return false;
        }
        // Folder entries have an empty place and are passed over, whether the folder exists or
        // not.
        if (!place->empty()) {
            const std::optional<platform::FileStamp> stamp = platform::StampOf(*place);
            if (!stamp || stamp->size != info.uncompressedSize) {
                return false;
            }
            files.push_back({*place, directory.entries[i].crc});
            total += info.uncompressedSize;
        }
    }
    ReadCounter counter(reading, total);
    std::vector<std::vector<char>> buffers(pool.Size());
    // The first mismatch makes jobs that have not started return at once; files already being read
    // are read to their end.
    std::atomic<bool> differs{false};
    for (const File& file : files) {
        pool.Submit([&](std::size_t worker) {
            if (differs.load()) {
                return;
            }
            // The starting value of zlib's CRC. Carrying it from chunk to chunk gives the same
            // result as one pass over the whole file.
            uLong crc = crc32(0, nullptr, 0);
            const bool read =
                ReadFile(file.place, buffers[worker], stop,
                         [&](const char* data, std::size_t size) {
                             crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data), size);
                             counter(size);
                         })
                    .has_value();
            // A file that cannot be read, or that changed during the read, counts as different.
            if (!read || crc != file.crc) {
                differs.store(true);
            }
        });
    }
    pool.Wait();
    return !differs.load() && !stop.load();
}
