#pragma once
// Which entries of a package a patch update fetches: those whose files in the
// game folder do not hold their content already. A file whose size and time
// are the ones the record of what is installed has for it is known by the
// record, unless they are also the entry's own; any other file of the right
// size is read and hashed, on every core, and the record is told what it
// holds. A file of another size is fetched without being read.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/ChunkTable.h"
#include "archive/ZipEntry.h"
#include "install/InstallRecord.h"
#include "install/ResumeStore.h"
#include "install/Verification.h"
#include "platform/http.h"

class WorkerPool;

// Bytes of the package, from `from` up to `limit`.
struct PackageSpan {
    std::uint64_t from = 0;
    std::uint64_t limit = 0;
};

// A large entry whose installed file holds some of its chunks: only the
// others' deflated bytes are fetched, and the new file is built from both.
struct ChunkedFetch {
    ChunkTable table;
    std::uint64_t dataOffset = 0;  // of the entry's data in the package
    // The chunks before this one an earlier run built already
    // (ResumeStore::ChunksPath), checked against the table.
    std::size_t first = 0;
    // For each chunk of the table, where the installed file holds its bytes,
    // if it does.
    std::vector<std::optional<std::uint64_t>> held;
    std::vector<PackageSpan> missing;  // the deflated bytes of the others, in order
};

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
    // The size of the file that stands in its place now, which it replaces.
    std::uint64_t replaced = 0;
    // Where an earlier run's decoding stopped.
    std::optional<ResumeStore::Resumed> resumed;
    // Set when only some of its chunks are fetched.
    std::optional<ChunkedFetch> chunked;
};

// The bytes of the package that `entry` fetches, in order.
std::vector<PackageSpan> SpansOf(const PatchEntry& entry);

struct PatchPlan {
    std::vector<PatchEntry> fetch;        // in the order of their bytes in the package
    std::vector<ZipEntryInfo> folders;    // entries that name folders only
    std::vector<std::string> unwritable;  // entries that cannot be installed, each with the reason
    std::set<std::string> files;          // the record's names of all the package's files
    bool recordChanged = false;           // the record was told what some files hold
    std::vector<std::wstring> readFiles;  // those files, which it may name once durable
    std::uint64_t read = 0;               // bytes of installed files read to decide
};

// Which entries a patch fetches.
enum class PatchScope {
    Update,   // each whose file does not hold its content
    Missing,  // each whose file is gone or of another size: a start-up repair, which leaves
              // a file that the player changed but left at its size alone
    Every,    // as Update, but every file of its entry's size is read, whatever the
              // record knows: a full check
};

// How PlanPatch decides.
struct PlanReading {
    PatchScope scope = PatchScope::Update;
    // Told of the bytes read so far of all those to read, from any thread,
    // one call at a time.
    std::function<void(std::uint64_t read, std::uint64_t total)> onRead;
};

// Entries whose compressed data is at least this large note where their
// decoding stands (every kPointInterval of it), so that an update cut short
// takes them up again there: a kill costs no more than this, besides what
// was on its way, of any entry.
inline constexpr std::uint64_t kResumableEntry = 1 << 20;
inline constexpr std::uint64_t kPointInterval = 1 << 20;

// Plans the patch of the package `key` whose verified directory is
// `directory` into the folder `base` (ending with a separator): every file
// entry needs its digest (EntryDigest). What an earlier run left in `resume`
// is taken up where it holds up. Told to stop, it ends soon, with what it
// knows.
PatchPlan PlanPatch(const VerifiedDirectory& directory, const std::wstring& base,
                    const std::string& key, InstallRecord& record, const ResumeStore& resume,
                    WorkerPool& pool, const std::atomic<bool>& stop,
                    const PlanReading& reading = {});

// The bytes of the package to ask for: each entry's from its first byte to
// fetch to its limit, neighbours no further apart than kMergeGap merged (a
// range of its own costs about as much in the answer's part headers).
inline constexpr std::uint64_t kMergeGap = 1024;
std::vector<platform::ByteRange> RangesOf(const std::vector<PatchEntry>& entries);

// The most that the patch of `entries` adds to the drive at any moment: each
// entry is staged whole beside the file it replaces, which then goes.
std::uint64_t MostAdded(const std::vector<PatchEntry>& entries);

// For the benchmarks: appends `line` to the file that the environment's
// QUORVIN_PATCH_STATS names, when it names one.
void NotePatchStats(const std::string& line);
// A duration in milliseconds, to a tenth.
std::string MillisecondsOf(std::chrono::steady_clock::duration duration);
