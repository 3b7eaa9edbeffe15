/*
 * Reads a written package back and confirms that it holds what is expected of it. The directory is
 * parsed and compared with its expected size and SHA-256 first. The calling thread then walks the
 * entries, reads their chunk tables and hands the inflating to a worker pool. The tasks share the
 * open file and one record of failure, which decides the result only after the pool has been
 * waited for. The counts are returned only when nothing failed.
 */
#include "tools/PackageCheck.h"

#include <memory>
#include <mutex>
#include <vector>

#include "archive/ChunkTable.h"
#include "archive/ZipReader.h"
#include "base/WorkerPool.h"
#include "platform/filesystem.h"
#include "tools/PackFiles.h"

namespace pack {

namespace {

// The first failure that any thread met.
class FirstFailure {
public:
    // Pool tasks and the calling thread may both get here, so the lock covers the test and the
    // assignment together. The first reason in time wins, which need not be the one nearest the
    // start of the package.
    void Note(std::string reason) {
        const std::lock_guard<std::mutex> lock(lock_);
        if (reason_.empty()) {
            reason_ = std::move(reason);
        }
    }
    std::string Reason() const {
        const std::lock_guard<std::mutex> lock(lock_);
        return reason_;
    }

private:
    mutable std::mutex lock_;
    std::string reason_;
};

// A short read counts as a mismatch, just as a wrong size or digest does.
bool DirectoryMatches(ByteSource& source, const ZipDirectory& read, const FileDigest& expected) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(read.size));
    if (read.size != expected.size || source.ReadAt(bytes.data(), bytes.size(), read.start) !=
                                          static_cast<std::int64_t>(bytes.size())) {
        return false;
    }
    Sha256 sha256;
    sha256.Update(bytes);
    return sha256.Finish() == expected.sha256;
}

// Inflates chunks `from` to `to` of an entry whose data begins at
// `dataOffset`, in order, as the window of each is the chunks before it.
void CheckChunks(platform::File& file, const ZipDirectoryEntry& entry, std::uint64_t dataOffset,
                 const ChunkTable& table, std::size_t from, std::size_t to, FirstFailure& failure) {
    // The window starts empty in each call, so a windowed table has to be checked in one call that
    // starts at chunk 0.
    ChunkWindow window(table.windowed);
    std::vector<unsigned char> compressed;
    std::vector<unsigned char> out;
    for (std::size_t i = from; i < to; ++i) {
        const ChunkRecord& chunk = table.chunks[i];
        compressed.resize(chunk.compressedSize);
        out.resize(chunk.size);
        Error reason;
        if (file.ReadAt(compressed.data(), compressed.size(),
                        dataOffset + chunk.compressedOffset) !=
            static_cast<std::int64_t>(compressed.size())) {
            reason = Error(Error::Kind::Unreadable, "cannot read the chunk");
        } else if (InflateChunk(compressed, chunk, i + 1 == table.chunks.size(), window.Bytes(),
                                out, &reason)) {
            window.Add(out);
            continue;
        }
        failure.Note("the chunk at " + std::to_string(chunk.offset) + " of " + entry.name + ": " +
                     reason.message);
        // Stopping here matters for a windowed table: the chunks after this one need its bytes in
        // the window.
        return;
    }
}

}  // namespace

std::optional<PackageCheck> CheckPackage(const std::filesystem::path& path,
                                         const FileDigest& directory, std::size_t jobs,
                                         std::string* error) {
    const auto file = platform::File::Open(WidePath(path), platform::File::Mode::Read);
    const std::optional<std::uint64_t> size = file ? file->Size() : std::nullopt;
    if (!size) {
        *error = "cannot read " + Quoted(path);
        return std::nullopt;
    }
    FileSource source(*file);
    Error reason;
    const std::optional<ZipDirectory> read = ReadZipDirectory(source, *size, &reason);
    if (!read) {
        *error = Quoted(path) + " is not a sound ZIP file: " + reason.message;
        return std::nullopt;
    }
    if (!DirectoryMatches(source, *read, directory)) {
        *error = "the directory of " + Quoted(path) + " is not the one its DIRECTORY line gives";
        return std::nullopt;
    }
    PackageCheck check;
    FirstFailure failure;
    {
        WorkerPool pool(jobs);
        for (const ZipDirectoryEntry& entry : read->entries) {
            if (!HasChunkTable(entry)) {
                continue;
            }
            const std::optional<ChunkTable> table = ReadChunkTable(source, *read, entry, &reason);
            const std::optional<ZipLocalEntry> local =
                table ? ReadLocalHeader(source, entry, &reason) : std::nullopt;
            if (!local) {
                failure.Note("the chunk table of " + entry.name + ": " + reason.message);
                // Leaving the loop still goes through the wait below, as tasks already submitted
                // use `failure`, the file and the entries.
                break;
            }
            ++check.chunked;
            check.chunks += table->chunks.size();
            // Chunks that inflate alone are checked on every thread, those of
            // a windowed table in order, on one.
            const std::size_t step = table->windowed ? table->chunks.size() : 1;
            // Each task holds a share of the table because it can run after this turn of the loop
            // has ended. `entry` can be captured by reference, since `read` outlives the pool.
            auto shared = std::make_shared<const ChunkTable>(std::move(*table));
            for (std::size_t i = 0; i < shared->chunks.size(); i += step) {
                pool.Submit([&file = *file, &entry, offset = local->dataOffset, shared, i, step,
                             &failure](std::size_t) {
                    CheckChunks(file, entry, offset, *shared, i, i + step, failure);
                });
            }
        }
        pool.Wait();
    }
    if (const std::string failed = failure.Reason(); !failed.empty()) {
        *error = Quoted(path) + ": " + failed;
        return std::nullopt;
    }
    return check;
}

}  // namespace pack
