#include "patch/PatchPlan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "archive/ZipReader.h"
#include "base/WorkerPool.h"
#include "patch/FileReading.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"

namespace {

// What one look at an entry's file tells: it holds the entry, or only a read
// can tell, or the entry is fetched; or the entry names folders, or cannot be
// installed at all.
struct Look {
    enum class Kind { InPlace, Fetch, Read, Folder, Unwritable } kind = Kind::Fetch;
    PatchEntry entry;
    Sha256Digest sha256{};
    std::string problem;  // of an unwritable one
    std::optional<Hashed> hashed;
};

// One plan, step by step: a look at each entry's file, then the reading of
// those that only a read can tell, then the entries to fetch.
class Planner {
public:
    Planner(const VerifiedDirectory& directory, const std::wstring& base, const std::string& key,
            InstallRecord& record, const ResumeStore& resume, WorkerPool& pool,
            const std::atomic<bool>& stop, const PlanReading& reading)
        : m_entries(directory.Directory().entries),
          m_strBase(base),
          m_strKey(key),
          m_record(record),
          m_resume(resume),
          m_pool(pool),
          m_stop(stop),
          m_reading(reading),
          m_looks(m_entries.size()) {}

    PatchPlan Plan() {
        LookAtEach();
        SortLooks();
        ReadFiles();
        TakeFetches();
        return std::move(m_plan);
    }

private:
    void LookAtEach();
    void LookAt(std::size_t i, Look& result) const;
    void LookAtFile(Look& result) const;
    void SortLooks();
    void ReadFiles();
    void TakeFetches();
    bool TakeUp(PatchEntry& entry) const;

    const std::vector<ZipDirectoryEntry>& m_entries;
    const std::wstring& m_strBase;
    const std::string& m_strKey;
    InstallRecord& m_record;
    const ResumeStore& m_resume;
    WorkerPool& m_pool;
    const std::atomic<bool>& m_stop;
    const PlanReading& m_reading;
    std::vector<Look> m_looks;
    PatchPlan m_plan;
};

// A look at each file, side by side: a large game has thousands. The record
// is only read meanwhile.
void Planner::LookAtEach() {
    for (std::size_t first = 0; first < m_entries.size(); first += kLooksPerJob) {
        m_pool.Submit([this, first](std::size_t) {
            const std::size_t end = std::min(m_entries.size(), first + kLooksPerJob);
            for (std::size_t i = first; i < end && !m_stop.load(); ++i) {
                LookAt(i, m_looks[i]);
            }
        });
    }
    m_pool.Wait();
}

void Planner::LookAt(std::size_t i, Look& result) const {
    PatchEntry& entry = result.entry;
    const ZipDirectoryEntry& header = m_entries[i];
    Error error;
    std::optional<std::wstring> place;
    if (DescribeDirectoryEntry(header, static_cast<std::int32_t>(i), &entry.info, &error)) {
        place = EntryPath(m_strBase, entry.info.name, entry.info.IsFolder(), &error);
    }
    if (place && !place->empty() && !entry.info.sha256) {
        place.reset();
        error.message = "its directory header carries no SHA-256";
    }
    if (!place) {
        const std::wstring name =
            entry.info.name.empty() ? platform::FromUtf8(header.name) : entry.info.name;
        result.kind = Look::Kind::Unwritable;
        result.problem = "\"" + platform::ToUtf8(name) + "\": " + error.message;
        return;
    }
    // The directory's times are the ones its digest stands behind.
    ApplyExtendedTimes(header.extra, entry.info);
    if (place->empty()) {
        result.kind = Look::Kind::Folder;
        return;
    }
    entry.index = i;
    entry.place = std::move(*place);
    entry.recordName = RecordName(entry.info.name);
    entry.from = header.localHeaderOffset;
    entry.limit = header.limit;
    result.sha256 = *entry.info.sha256;
    LookAtFile(result);
}

// What the file in the entry's place tells, by its stamp and the record.
void Planner::LookAtFile(Look& result) const {
    PatchEntry& entry = result.entry;
    const std::optional<platform::FileStamp> stamp = platform::StampOf(entry.place);
    entry.replaced = stamp ? stamp->size : 0;
    if (!stamp || stamp->size != entry.info.uncompressedSize) {
        return;
    }
    if (m_reading.scope == PatchScope::Missing) {
        result.kind = Look::Kind::InPlace;
        return;
    }
    const bool every = m_reading.scope == PatchScope::Every;
    const std::optional<Sha256Digest> known = m_record.Known(entry.recordName, *stamp);
    if (known == result.sha256 && !every) {
        result.kind = Look::Kind::InPlace;
        return;
    }
    // A file of the entry's own size and time may be the entry's, put into
    // place by a run that ended before its record was saved.
    if (!known || stamp->modification == entry.info.modificationTime || every) {
        result.kind = Look::Kind::Read;
    }
}

// Notes every file of the package, and takes out of the looks what needs
// neither a read nor a fetch.
void Planner::SortLooks() {
    for (const Look& look : m_looks) {
        if (!look.entry.recordName.empty()) {
            m_plan.files.insert(look.entry.recordName);
        }
        // A file in place that a record of the first launchers knows, or
        // that came from another package, now belongs to this one.
        if (look.kind == Look::Kind::InPlace && m_record.Claim(look.entry.recordName, m_strKey)) {
            m_plan.recordChanged = true;
        }
        if (look.kind == Look::Kind::Read) {
            m_plan.read += look.entry.info.uncompressedSize;
        }
    }
    std::erase_if(m_looks, [this](Look& look) {
        switch (look.kind) {
            case Look::Kind::Unwritable:
                m_plan.unwritable.push_back(std::move(look.problem));
                return true;
            case Look::Kind::Folder:
                m_plan.folders.push_back(std::move(look.entry.info));
                return true;
            case Look::Kind::InPlace:
                return true;
            default:
                return false;
        }
    });
}

// The reading and the checks of what earlier runs left, side by side.
void Planner::ReadFiles() {
    std::vector<std::vector<char>> buffers(m_pool.Size());
    ReadCounter counter(m_reading.onRead, m_plan.read);
    for (Look& look : m_looks) {
        const bool read = look.kind == Look::Kind::Read;
        const bool resumable = look.entry.info.compressedSize >= kResumableEntry;
        if (!read && !resumable) {
            continue;
        }
        m_pool.Submit([&, read, resumable](std::size_t worker) {
            if (read) {
                look.hashed =
                    HashFile(look.entry.place, buffers[worker], m_stop, std::ref(counter));
                if (look.hashed && look.hashed->sha256 == look.sha256) {
                    return;
                }
            }
            if (resumable && !m_stop.load()) {
                look.entry.resumed =
                    m_resume.Take(look.entry.from, look.entry.info.uncompressedSize);
            }
        });
    }
    m_pool.Wait();
}

// The entries to fetch, in the order of their bytes; the record is told what
// the files that were read hold.
void Planner::TakeFetches() {
    for (Look& look : m_looks) {
        if (look.hashed) {
            m_record.Set(look.entry.recordName,
                         {m_strKey, look.hashed->stamp, look.hashed->sha256});
            m_plan.recordChanged = true;
            m_plan.readFiles.push_back(look.entry.place);
            if (look.hashed->sha256 == look.sha256) {
                // It holds the content: what an earlier run left of it is of no use.
                if (look.entry.info.compressedSize >= kResumableEntry) {
                    m_resume.Forget(look.entry.from);
                }
                continue;
            }
        }
        if (look.entry.resumed && !TakeUp(look.entry)) {
            m_resume.Forget(look.entry.from);
            look.entry.resumed.reset();
        }
        m_plan.fetch.push_back(std::move(look.entry));
    }
    // The directory may name the entries in another order than their bytes.
    std::sort(m_plan.fetch.begin(), m_plan.fetch.end(),
              [](const PatchEntry& a, const PatchEntry& b) { return a.from < b.from; });
}

// Fetches the entry from where an earlier decoding stopped, when that lies
// inside the entry's own bytes.
bool Planner::TakeUp(PatchEntry& entry) const {
    const ResumeStore::Resumed& resumed = *entry.resumed;
    const bool inside = resumed.dataOffset >= entry.from + kZipLocalHeaderSize &&
                        resumed.dataOffset <= entry.limit &&
                        entry.info.compressedSize <= entry.limit - resumed.dataOffset &&
                        resumed.point.in < entry.info.compressedSize;
    if (inside) {
        entry.from = resumed.dataOffset + resumed.point.in;
    }
    return inside;
}

}  // namespace

PatchPlan PlanPatch(const VerifiedDirectory& directory, const std::wstring& base,
                    const std::string& key, InstallRecord& record, const ResumeStore& resume,
                    WorkerPool& pool, const std::atomic<bool>& stop, const PlanReading& reading) {
    return Planner(directory, base, key, record, resume, pool, stop, reading).Plan();
}

std::vector<PackageSpan> SpansOf(const PatchEntry& entry) {
    if (entry.chunked) {
        return entry.chunked->missing;
    }
    return {{entry.from, entry.limit}};
}

std::vector<platform::ByteRange> RangesOf(const std::vector<PatchEntry>& entries) {
    std::vector<platform::ByteRange> ranges;
    for (const PatchEntry& entry : entries) {
        for (const PackageSpan& span : SpansOf(entry)) {
            if (span.limit <= span.from) {
                continue;
            }
            if (!ranges.empty() && span.from <= ranges.back().last + 1 + kMergeGap) {
                ranges.back().last = std::max(ranges.back().last, span.limit - 1);
            } else {
                ranges.push_back({span.from, span.limit - 1});
            }
        }
    }
    return ranges;
}

std::uint64_t MostAdded(const std::vector<PatchEntry>& entries) {
    std::int64_t added = 0;
    std::int64_t most = 0;
    for (const PatchEntry& entry : entries) {
        const std::uint64_t decoded = entry.resumed ? entry.resumed->point.out : 0;
        const auto staged = static_cast<std::int64_t>(entry.info.uncompressedSize - decoded);
        most = std::max(most, added + staged);
        added += staged - static_cast<std::int64_t>(entry.replaced);
    }
    return static_cast<std::uint64_t>(most);
}

void NotePatchStats(const std::string& line) {
    if (const char* stats = std::getenv("QUORVIN_PATCH_STATS")) {
        if (std::FILE* out = std::fopen(stats, "a")) {
            std::fprintf(out, "%s\n", line.c_str());
            std::fclose(out);
        }
    }
}

std::string MillisecondsOf(std::chrono::steady_clock::duration duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f",
                  std::chrono::duration<double, std::milli>(duration).count());
    return text;
}
