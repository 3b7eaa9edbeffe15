#pragma once
// Which entries of a package a patch update fetches: those whose files in the
// game folder do not hold their content already. A file whose size and time
// are the ones the record of what was installed has for it is known by the
// record, unless they are also the entry's own; any other file of the right
// size is read and hashed, on every core, and the record learns what it
// holds. A file of another size is fetched without being read.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transfer/InstallRecord.h"
#include "transfer/ResumeStore.h"
#include "transfer/Verification.h"
#include "transfer/ZipExtractor.h"

class WorkerPool;

// An entry to fetch.
struct PatchEntry {
    std::size_t index = 0;  // in the directory
    ZipEntryInfo info;      // as the directory describes it
    std::wstring place;     // where its file goes
    std::string recordName;
    // Where the bytes to fetch for it begin (its local header, or where an
    // earlier decoding stopped) and end (the next local header, or the
    // directory).
    std::uint64_t from = 0;
    std::uint64_t limit = 0;
    // Where an earlier run's decoding stopped.
    std::optional<ResumeStore::Resumed> resumed;
};

struct PatchPlan {
    std::vector<PatchEntry> fetch;        // in the order of their bytes in the package
    std::vector<ZipEntryInfo> folders;    // entries that name folders only
    std::vector<std::string> unwritable;  // entries that cannot be installed, each with the reason
    bool learned = false;                 // the record learned what some files hold
};

// Entries whose compressed data is at least this large note where their
// decoding stands, so that an update cut short takes them up again there.
inline constexpr std::uint64_t kResumableEntry = 8 << 20;

// Plans the patch of the package whose verified directory is `directory`
// into the folder `base` (ending with a separator): every file entry needs
// its digest (EntryDigest). What an earlier run left in `resume` is taken up
// where it holds up. Told to stop, it ends soon, with what it knows.
PatchPlan PlanPatch(const VerifiedDirectory& directory, const std::wstring& base,
                    InstallRecord& record, const ResumeStore& resume, WorkerPool& pool,
                    const std::atomic<bool>& stop);
