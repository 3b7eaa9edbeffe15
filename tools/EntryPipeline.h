#pragma once
// The compressed data of a package's files, made on several threads at once
// and handed to the one thread that writes the package, entry by entry in the
// package's order. Each file is deflated on its own, and each chunk of a
// large one (IsChunked) from the bytes before it and its own on any thread,
// so the data is the same whatever the number of threads. What waits for the writer stays under
// a bound, whatever the files' sizes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ChunkJobs.h"
#include "tools/PackageRecords.h"
#include "tools/PreviousPackage.h"
#include "tools/Progress.h"

namespace pack {

class EntryPipeline {
public:
    // `previous` may be empty; it, `entries` and `progress` outlive the
    // pipeline.
    EntryPipeline(const std::vector<PackageEntry>& entries, const PreviousPackage& previous,
                  Progress& progress);

    // Makes the data of one entry after another, taken in their order, until
    // none is left or the pipeline stops. Each thread of the pool runs it.
    void Work();

    // Hands the data of entry `index` to `sink` piece by piece as it comes,
    // then tells what it is. Entries are taken in their order. None, with the
    // reason in *error, when its file could not be read, or the sink returned
    // false (the sink then gives the reason).
    std::optional<EntryData> Take(std::size_t index,
                                  const std::function<bool(std::string_view piece)>& sink,
                                  std::string* error);

    // Ends the work: each thread returns once its current piece is done.
    void Stop();

    // Entries whose data came from the previous package.
    std::size_t copied() const { return copied_; }

private:
    struct Slot {
        std::vector<std::string> pieces;
        std::uint64_t waiting = 0;  // their bytes
        // Where the rest of its data goes once too much waits, so that large
        // files are deflated side by side: only its thread writes it, and
        // the writer reads it once the entry is done.
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> spill{nullptr, std::fclose};
        bool done = false;
        std::optional<EntryData> data;  // once done; none when it failed
        std::string error;
    };

    // Makes the data of entry `index`; none with the reason in *error.
    std::optional<EntryData> Make(std::size_t index, std::string* error);
    // Cuts a large file into chunks, has them deflated (or copied from the
    // previous package) on every thread, and passes their data on in order.
    std::optional<EntryData> Chunked(std::size_t index, std::string* error);
    // Deflates one chunk, or copies it from the previous package.
    void RunChunk(ChunkJob& job) const;
    // Deflates the file; `counted` when its bytes were counted once already.
    std::optional<EntryData> Deflate(std::size_t index, bool counted, std::string* error);
    // The CRC, size and SHA-256 of the file's bytes.
    std::optional<EntryData> Hash(const PackageEntry& entry, std::string* error);
    // Passes a piece of entry `index`'s data on. While too much waits it
    // goes to the entry's spill file, or where none can be made, waits too;
    // the entry being written waits only for the writer to take what it put
    // before. False once stopped, or when the spill file cannot be written.
    bool Put(std::size_t index, std::string_view piece);
    // Hands what entry `index` spilled to `sink`.
    bool TakeSpilled(std::FILE* spill, const std::function<bool(std::string_view)>& sink,
                     std::string* error);

    const std::vector<PackageEntry>& entries_;
    const PreviousPackage& previous_;
    Progress& progress_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> copied_{0};
    ChunkJobs chunks_;

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::size_t writing_ = 0;    // the entry that the writer takes
    std::uint64_t waiting_ = 0;  // bytes of pieces not yet taken
    bool stopped_ = false;
};

}  // namespace pack
