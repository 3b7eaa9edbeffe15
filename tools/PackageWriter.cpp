/*
 * Lists a folder's tree and writes it as one ZIP file. ListPackage walks the tree, refuses what a
 * package cannot hold and sorts the result, and WritePackage takes such a list. Worker threads run
 * the pipeline that supplies the entries' data, while the calling thread alone writes the file,
 * entry by entry in list order. Each local header goes out with blank sizes and is patched after
 * its data. The chunk tables, the directory and the end records follow once all entries are in.
 */
#include "tools/PackageWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>

#include "archive/ChunkTable.h"
#include "archive/PortableName.h"
#include "archive/ZipReader.h"
#include "base/WorkerPool.h"
#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "tools/EntryPipeline.h"
#include "tools/PackFiles.h"

namespace fs = std::filesystem;

namespace pack {

namespace {

// Adds the entries below `folder`, whose names start with `prefix`.
bool ListEntries(const fs::path& folder, const std::string& prefix,
                 std::vector<PackageEntry>* entries, std::string* error) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        PackageEntry entry;
        entry.source = it->path();
        const std::string narrow_name = prefix + entry.source.filename().string();
        // The status is that of a link itself, not of what it points to; otherwise links would
        // pass as files or folders.
        const fs::file_status status = it->symlink_status(ec);
        if (ec) {
            break;
        }
        if (fs::is_symlink(status)) {
            *error = Quoted(entry.source) + " is a symbolic link; packages hold no links";
            return false;
        }
        entry.folder = fs::is_directory(status);
        if (!entry.folder && !fs::is_regular_file(status)) {
            *error = Quoted(entry.source) + " is neither a file nor a folder";
            return false;
        }
        const std::wstring wide_name = platform::Widen(narrow_name);
        entry.name = platform::ToUtf8(wide_name) + (entry.folder ? "/" : "");
        // A name that does not come back the same from UTF-8 was changed on the way, and the
        // package would hold a name that the file does not have.
        if (platform::FromUtf8(entry.name) != wide_name + (entry.folder ? L"/" : L"")) {
            *error = "the name of " + Quoted(entry.source) +
                     " is not text in the locale's character set";
            return false;
        }
        // Launchers refuse such an entry on every system.
        if (const auto problem =
                WindowsNameProblem(platform::Widen(entry.source.filename().string()))) {
            *error = Quoted(entry.source) + " cannot be packed: " + *problem;
            return false;
        }
        entry.mode = platform::PortablePermissionBits(
            static_cast<unsigned>(status.permissions() & fs::perms::mask) & 0777);
        const auto modified = fs::last_write_time(entry.source, ec);
        if (!entry.folder && !ec) {
            entry.size = it->file_size(ec);
        }
        if (ec) {
            break;
        }
        // Rounding down rather than toward zero turns a time half a second before 1970 into -1, so
        // the check below refuses it instead of storing 0.
        entry.modified =
            std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(modified))
                .time_since_epoch()
                .count();
        if (entry.modified < 0 || entry.modified > std::numeric_limits<std::int32_t>::max()) {
            *error = "the modification time of " + Quoted(entry.source) +
                     " is outside 1970 to 2038, which a package cannot hold";
            return false;
        }
        entries->push_back(entry);
        // The names below are built from the locale's bytes, not from the UTF-8 in `entry.name`,
        // because each level widens the full name itself.
        if (entry.folder && !ListEntries(entry.source, narrow_name + "/", entries, error)) {
            return false;
        }
    }
    if (ec) {
        *error = "cannot read " + Quoted(folder) + ": " + ec.message();
        return false;
    }
    return true;
}

// A package on its way to the disk; each entry's local header gets its CRC
// and sizes once its data is written.
class PackageOut {
public:
    explicit PackageOut(const fs::path& target)
        : out_(target, std::ios::binary | std::ios::trunc), quoted_target_(Quoted(target)) {}

    bool IsOpen() const { return out_.is_open(); }
    // Writes the entry, its data as `pipeline` hands it; false with the
    // reason in *error.
    bool Add(const PackageEntry& entry, EntryPipeline& pipeline, std::size_t index,
             std::string* error);
    // Writes the directory and the end records; the directory's SHA-256 and
    // size, or none with the reason in *error.
    std::optional<FileDigest> Finish(std::string* error);
    // Chunks of large files written, and of them copied from the previous
    // package.
    std::size_t chunks() const { return chunks_; }
    std::size_t copied_chunks() const { return copied_chunks_; }

private:
    // What the directory says of an entry once it is written.
    struct Written {
        // Points into the caller's list, which therefore has to stay in place until Finish is
        // done.
        const PackageEntry* entry = nullptr;
        EntryData data;
        std::uint64_t offset = 0;  // of the local header
    };

    // Appends at the end and moves `position_` along. The patches in Add go to `out_` directly, so
    // that `position_` stays the place where the next entry begins.
    bool Write(std::string_view bytes);

    std::ofstream out_;
    std::string quoted_target_;
    std::uint64_t position_ = 0;
    std::vector<Written> written_;
    std::size_t chunks_ = 0;
    std::size_t copied_chunks_ = 0;
};

bool PackageOut::Write(std::string_view bytes) {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    position_ += bytes.size();
    return out_.good();
}

bool PackageOut::Add(const PackageEntry& entry, EntryPipeline& pipeline, std::size_t index,
                     std::string* error) {
    const std::uint64_t offset = position_;
    const std::string local = LocalHeader(entry);
    const std::string failure = "cannot write the package entry of " + Quoted(entry.source);
    if (!Write(local)) {
        *error = failure;
        return false;
    }
    // The sink appends the data right behind the header just written; the CRC and the sizes are
    // known only when Take returns.
    const std::optional<EntryData> data = pipeline.Take(
        index,
        [&](std::string_view piece) {
            if (Write(piece)) {
                return true;
            }
            *error = failure;
            return false;
        },
        error);
    if (!data) {
        return false;
    }
    // The header's layout was fixed from the listed size. A file listed at 1 GiB has no zip64
    // block, so if a size has reached the marker by now, there is nowhere to put it.
    if (!HasZip64LocalHeader(entry) &&
        (data->compressed >= kZip64Marker || data->uncompressed >= kZip64Marker)) {
        *error = Quoted(entry.source) + " grew past 4 GiB while it was packed";
        return false;
    }
    // The CRC and the sizes go back into the local header.
    const std::string sizes = LocalSizes(entry, *data);
    out_.seekp(static_cast<std::streamoff>(offset + kLocalSizesAt));
    out_.write(sizes.data(), static_cast<std::streamsize>(sizes.size()));
    if (HasZip64LocalHeader(entry)) {
        const std::string zip64_sizes = LocalZip64Sizes(*data);
        // The two sizes are the header's last 16 bytes. With a 5-byte name the zip64 header is 30
        // + 5 + 9 + 20 = 64 bytes long, so they go to `offset` + 48.
        out_.seekp(static_cast<std::streamoff>(offset + local.size() - zip64_sizes.size()));
        out_.write(zip64_sizes.data(), static_cast<std::streamsize>(zip64_sizes.size()));
    }
    // Without this the next entry would be written over the bytes after the patch.
    out_.seekp(static_cast<std::streamoff>(position_));
    if (!out_.good()) {
        *error = failure;
        return false;
    }
    chunks_ += data->chunks;
    copied_chunks_ += data->copied_chunks;
    written_.push_back(Written{&entry, *data, offset});
    return true;
}

std::optional<FileDigest> PackageOut::Finish(std::string* error) {
    // The chunk tables lie together between the last entry and the
    // directory, where no other reader looks; each directory header names
    // its own.
    bool ended = true;
    // Runs parallel to `written_`; an entry without a table keeps an empty place, which adds
    // nothing to its directory header.
    std::vector<std::string> places(written_.size());
    for (std::size_t i = 0; i < written_.size(); ++i) {
        const std::string& table = written_[i].data.chunk_table;
        if (table.empty()) {
            continue;
        }
        Sha256 sha256;
        sha256.Update(table);
        // `position_` is read before the table is written, so it is the table's start.
        places[i] = EncodeChunkTablePlace(
            ChunkTablePlace{position_, FileDigest{sha256.Finish(), table.size()}});
        ended = ended && Write(table);
    }
    const std::uint64_t start = position_;
    Sha256 directory;
    for (std::size_t i = 0; i < written_.size(); ++i) {
        const Written& written = written_[i];
        const std::string header =
            CentralHeader(*written.entry, written.data, written.offset, places[i]);
        // The digest covers the directory headers alone, neither the tables before them nor the
        // end records after them.
        directory.Update(header);
        ended = ended && Write(header);
    }
    const std::uint64_t size = position_ - start;
    ended = ended && Write(EndRecords(written_.size(), start, size));
    // Closing flushes what the stream still buffers, so a full disk may show only here; success is
    // judged after it.
    out_.close();
    if (!ended || out_.fail()) {
        *error = "cannot write the package " + quoted_target_;
        return std::nullopt;
    }
    return FileDigest{directory.Finish(), size};
}

}  // namespace

std::optional<std::vector<PackageEntry>> ListPackage(const fs::path& folder, std::string* error) {
    std::vector<PackageEntry> entries;
    if (!ListEntries(folder, "", &entries, error)) {
        return std::nullopt;
    }
    // Directory iteration has no fixed order, so the sort is what makes the list the same each
    // time. A folder comes before its contents, as "a/" is a prefix of "a/b", while "a.txt" comes
    // before "a/".
    std::sort(entries.begin(), entries.end(),
              [](const PackageEntry& a, const PackageEntry& b) { return a.name < b.name; });
    return entries;
}

std::optional<PackageSummary> WritePackage(const std::vector<PackageEntry>& entries,
                                           const fs::path& target, std::size_t jobs,
                                           const PreviousPackage& previous, Progress& progress,
                                           std::string* error) {
    // Opening empties whatever is at `target`, and a later failure leaves a partial file there for
    // the caller to deal with.
    PackageOut package(target);
    if (!package.IsOpen()) {
        *error = "cannot create the package " + Quoted(target);
        return std::nullopt;
    }
    // Declared outside the pool's block because the tasks refer to it, and its copied count is
    // read after the pool is gone.
    EntryPipeline pipeline(entries, previous, progress);
    std::uint64_t unpacked = 0;
    bool added = true;
    {
        WorkerPool pool(jobs);
        if (!pool.HasThreads()) {
            *error = "cannot start a thread to deflate with";
            return std::nullopt;
        }
        for (std::size_t thread = 0; thread < pool.Size(); ++thread) {
            pool.Submit([&pipeline](std::size_t) { pipeline.Work(); });
        }
        // Entries are added in list order on this thread, whatever order the pool works in, so the
        // layout does not depend on `jobs`. A failure ends the loop with the reason already in
        // *error.
        for (std::size_t index = 0; added && index < entries.size(); ++index) {
            added = package.Add(entries[index], pipeline, index, error);
            unpacked += entries[index].size;
            if (!entries[index].folder) {
                progress.AddFile();
            }
        }
        // The threads that still work give up, so that the pool can end.
        pipeline.Stop();
    }
    const std::optional<FileDigest> directory = added ? package.Finish(error) : std::nullopt;
    if (!directory) {
        return std::nullopt;
    }
    return PackageSummary{unpacked, *directory, pipeline.copied(), package.chunks(),
                          package.copied_chunks()};
}

}  // namespace pack
