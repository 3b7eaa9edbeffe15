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

// Inflates one chunk of an entry whose data begins at `dataOffset`.
void CheckChunk(platform::File& file, const ZipDirectoryEntry& entry, std::uint64_t dataOffset,
                const ChunkRecord& chunk, bool last, FirstFailure& failure) {
    std::vector<unsigned char> compressed(chunk.compressedSize);
    std::vector<unsigned char> out(chunk.size);
    Error reason;
    if (file.ReadAt(compressed.data(), compressed.size(), dataOffset + chunk.compressedOffset) !=
        static_cast<std::int64_t>(compressed.size())) {
        reason = Error(Error::Kind::Unreadable, "cannot read the chunk");
    } else if (InflateChunk(compressed, chunk, last, out, &reason)) {
        return;
    }
    failure.Note("the chunk at " + std::to_string(chunk.offset) + " of " + entry.name + ": " +
                 reason.message);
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
                break;
            }
            ++check.chunked;
            check.chunks += table->chunks.size();
            for (std::size_t i = 0; i < table->chunks.size(); ++i) {
                const bool last = i + 1 == table->chunks.size();
                pool.Submit([&file = *file, &entry, offset = local->dataOffset,
                             chunk = table->chunks[i], last, &failure](std::size_t) {
                    CheckChunk(file, entry, offset, chunk, last, failure);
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
