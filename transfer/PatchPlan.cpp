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
    // Files whose content only a read can tell, and entries that may have been
    // begun: both wait for the pool.
    struct Look {
        PatchEntry entry;
        Sha256Digest sha256{};
        bool read = false;  // the file must be hashed
        std::optional<Hashed> hashed;
    };
    std::vector<Look> looks;
    for (std::size_t i = 0; i < entries.size() && !stop.load(); ++i) {
        PatchEntry entry;
        std::string error;
        std::optional<std::wstring> place;
        if (DescribeDirectoryEntry(entries[i], static_cast<std::int32_t>(i), &entry.info, &error)) {
            place = EntryPath(base, entry.info.name,
                              (entry.info.attributes & kAttributeDirectory) != 0, &error);
        }
        if (!place) {
            const std::wstring name =
                entry.info.name.empty() ? platform::FromUtf8(entries[i].name) : entry.info.name;
            plan.unwritable.push_back("\"" + platform::ToUtf8(name) + "\": " + error);
            continue;
        }
        // The directory's times are the ones its digest vouches for.
        ApplyExtendedTimes(entries[i].extra, entry.info);
        if (place->empty()) {
            plan.folders.push_back(std::move(entry.info));
            continue;
        }
        entry.index = i;
        entry.place = std::move(*place);
        entry.recordName = RecordName(entry.info.name);
        entry.from = entries[i].localHeaderOffset;
        entry.limit = entries[i].limit;
        const std::optional<Sha256Digest> sha256 = EntryDigest(entries[i]);
        if (!sha256) {
            plan.unwritable.push_back("\"" + platform::ToUtf8(entry.info.name) +
                                      "\": its directory header carries no SHA-256");
            continue;
        }
        Look look;
        look.entry = std::move(entry);
        look.sha256 = *sha256;
        const std::optional<platform::FileStamp> stamp = platform::StampOf(look.entry.place);
        if (stamp && stamp->size == look.entry.info.uncompressedSize) {
            const std::optional<Sha256Digest> known = record.Known(look.entry.recordName, *stamp);
            if (known == look.sha256) {
                continue;
            }
            // A file of the entry's own size and time may be the entry's,
            // put into place by a run that ended before its record was saved.
            look.read = !known || stamp->modification == look.entry.info.modificationTime;
        }
        looks.push_back(std::move(look));
    }

    // The reading and the checks of what earlier runs left, side by side.
    std::vector<std::vector<char>> buffers(pool.Size());
    for (Look& look : looks) {
        const bool resumable = look.entry.info.compressedSize >= kResumableEntry;
        if (!look.read && !resumable) {
            continue;
        }
        pool.Submit([&, resumable](std::size_t worker) {
            if (look.read) {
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
