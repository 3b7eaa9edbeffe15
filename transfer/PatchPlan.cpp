#include "transfer/PatchPlan.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "transfer/WorkerPool.h"

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

// The SHA-256 of the file at `path`, and its stamp while it was read; none
// when it cannot be read, or changed meanwhile.
struct Hashed {
    platform::FileStamp stamp;
    Sha256Digest sha256{};
};
std::optional<Hashed> HashFile(const std::wstring& path, std::vector<char>& buffer,
                               const std::atomic<bool>& stop) {
    const std::optional<platform::FileStamp> before = platform::StampOf(path);
    const auto file = before ? platform::File::Open(path, platform::File::Mode::Read) : nullptr;
    if (!file) {
        return std::nullopt;
    }
    buffer.resize(kReadChunk);
    Sha256 sha256;
    for (std::uint64_t at = 0;;) {
        if (stop.load(std::memory_order_relaxed)) {
            return std::nullopt;
        }
        const std::int64_t n = file->ReadAt(buffer.data(), buffer.size(), at);
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        sha256.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        at += static_cast<std::uint64_t>(n);
    }
    if (platform::StampOf(path) != before) {
        return std::nullopt;
    }
    return Hashed{*before, sha256.Finish()};
}

}  // namespace

PatchPlan PlanPatch(const VerifiedDirectory& directory, const std::wstring& base,
                    InstallRecord& record, const ResumeStore& resume, WorkerPool& pool,
                    const std::atomic<bool>& stop) {
    PatchPlan plan;
    const std::vector<ZipDirectoryEntry>& entries = directory.Directory().entries;
    // What one look at an entry's file tells: it holds the entry, or only a
    // read can tell, or the entry is fetched; or the entry names folders, or
    // cannot be installed at all.
    struct Look {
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
        if (DescribeDirectoryEntry(entries[i], static_cast<std::int32_t>(i), &entry.info, &error)) {
            place = EntryPath(base, entry.info.name,
                              (entry.info.attributes & kAttributeDirectory) != 0, &error);
        }
        const std::optional<Sha256Digest> sha256 = EntryDigest(entries[i]);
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
        entry.from = entries[i].localHeaderOffset;
        entry.limit = entries[i].limit;
        result.sha256 = *sha256;
        const std::optional<platform::FileStamp> stamp = platform::StampOf(entry.place);
        if (stamp && stamp->size == entry.info.uncompressedSize) {
            const std::optional<Sha256Digest> known = record.Known(entry.recordName, *stamp);
            if (known == result.sha256) {
                result.kind = Look::Kind::InPlace;
                return;
            }
            // A file of the entry's own size and time may be the entry's,
            // put into place by a run that ended before its record was saved.
            if (!known || stamp->modification == entry.info.modificationTime) {
                result.kind = Look::Kind::Read;
            }
        }
    };
    // A look at each file, side by side: a large game has thousands. The
    // record is only read meanwhile.
    constexpr std::size_t kLooksPerJob = 256;
    for (std::size_t first = 0; first < entries.size(); first += kLooksPerJob) {
        pool.Submit([&, first](std::size_t) {
            const std::size_t end = std::min(entries.size(), first + kLooksPerJob);
            for (std::size_t i = first; i < end && !stop.load(); ++i) {
                look(i, looks[i]);
            }
        });
    }
    pool.Wait();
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
    for (Look& look : looks) {
        const bool read = look.kind == Look::Kind::Read;
        const bool resumable = look.entry.info.compressedSize >= kResumableEntry;
        if (!read && !resumable) {
            continue;
        }
        pool.Submit([&, read, resumable](std::size_t worker) {
            if (read) {
                look.hashed = HashFile(look.entry.place, buffers[worker], stop);
                if (look.hashed && look.hashed->sha256 == look.sha256) {
                    return;
                }
            }
            if (resumable && !stop.load()) {
                look.entry.resumed = resume.Take(look.entry.from, look.entry.info.uncompressedSize);
            }
        });
    }
    pool.Wait();
    for (Look& look : looks) {
        const bool resumable = look.entry.info.compressedSize >= kResumableEntry;
        if (look.hashed) {
            record.Set(look.entry.recordName, look.hashed->stamp, look.hashed->sha256);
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
            const bool inside = resumed->dataOffset >= entry.from + kZipLocalHeaderSize &&
                                resumed->dataOffset <= entry.limit &&
                                entry.info.compressedSize <= entry.limit - resumed->dataOffset &&
                                resumed->point.in < entry.info.compressedSize;
            if (inside) {
                look.entry.from = resumed->dataOffset + resumed->point.in;
            } else {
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
