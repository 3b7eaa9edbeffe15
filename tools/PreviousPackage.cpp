/*
 * Indexes an earlier ZIP package so that its deflated data can go unchanged into a new one. Open
 * reads the directory into memory, maps entry names to their raw headers, then maps chunks by
 * digest, size and whether they come last. For a whole file, the cheap tests come first: MayHold
 * looks at name and size, Matches compares headers, Check inflates the stored data, and Copy
 * streams it without checking it again. CopyChunk looks up, reads and inflates in one call. After
 * Open these const methods only read the maps, which point into the package's own members.
 */
#include "tools/PreviousPackage.h"

#include <zlib.h>

#include <algorithm>
#include <span>
#include <vector>

#include "tools/PackFiles.h"

namespace pack {

namespace {

// Also the most that Check gives zlib at once, so a piece's length fits zlib's uInt counters.
constexpr std::size_t kPiece = 1 << 20;

// A buffer for `size` bytes taken a piece at a time: most entries are far
// smaller than a piece, and zeroing a whole piece for each of thousands costs
// more than their data.
std::size_t BufferFor(std::uint64_t size) {
    // An empty entry still gets one byte, because inflate needs a non-null output pointer even for
    // a stream that yields nothing. So 0 gives 1, 300 gives 300, and 5 MiB gives 1 MiB.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, kPiece));
}

// Where a directory header keeps the lengths of its name, extra field and
// comment, and its internal attributes.
constexpr std::size_t kNameLengthAt = 28;
constexpr std::size_t kInternalAttributesAt = 36;

std::uint64_t LittleEndianAt(std::string_view bytes, std::size_t at, std::size_t size) {
    return ReadLittleEndian(reinterpret_cast<const unsigned char*>(bytes.data()) + at, size);
}

}  // namespace

std::unique_ptr<PreviousPackage> PreviousPackage::Open(const std::filesystem::path& path,
                                                       std::string* error) {
    auto package = std::make_unique<PreviousPackage>();
    package->path_ = path;
    package->file_ = platform::File::Open(WidePath(path), platform::File::Mode::Read);
    // A file that does not open and one whose size is unknown both end up as no size, and so share
    // one error.
    const std::optional<std::uint64_t> size =
        package->file_ ? package->file_->Size() : std::nullopt;
    if (!size) {
        *error = "cannot read the previous package " + Quoted(path);
        return nullptr;
    }
    FileSource source(*package->file_);
    Error reason;
    std::optional<ZipDirectory> directory = ReadZipDirectory(source, *size, &reason);
    if (!directory) {
        *error =
            "the previous package " + Quoted(path) + " is not a sound ZIP file: " + reason.message;
        return nullptr;
    }
    package->directory_ = std::move(*directory);
    // The records made below keep pointers into these entries and views into these bytes, so both
    // must be in their final place first and must not change afterwards.
    const ZipDirectory& read = package->directory_;
    std::string& bytes = package->directory_bytes_;
    bytes.resize(read.size);
    if (source.ReadAt(bytes.data(), bytes.size(), read.start) !=
        static_cast<std::int64_t>(bytes.size())) {
        *error = "cannot read the previous package " + Quoted(path);
        return nullptr;
    }
    // The reader checked the headers one after another; here each is cut out
    // of the directory for comparison with the header a new package writes.
    std::size_t at = 0;
    for (const ZipDirectoryEntry& entry : read.entries) {
        // The three lengths are two-byte fields at offsets 28, 30 and 32. A 9-byte name, a 4-byte
        // extra field and no comment make the header 13 bytes longer than its fixed part.
        const std::size_t length = kZipCentralHeaderSize +
                                   LittleEndianAt(bytes, at + kNameLengthAt, 2) +
                                   LittleEndianAt(bytes, at + kNameLengthAt + 2, 2) +
                                   LittleEndianAt(bytes, at + kNameLengthAt + 4, 2);
        package->stored_.emplace(entry.name,
                                 Stored{&entry, std::string_view(bytes).substr(at, length)});
        at += length;
    }
    package->NoteChunks(source);
    return package;
}

void PreviousPackage::NoteChunks(ByteSource& source) {
    for (const ZipDirectoryEntry& entry : directory_.entries) {
        if (!HasChunkTable(entry)) {
            continue;
        }
        // A table or local header that cannot be read only costs the reuse of that entry's chunks;
        // Open still succeeds.
        Error ignored;
        const std::optional<ChunkTable> table = ReadChunkTable(source, directory_, entry, &ignored);
        const std::optional<ZipLocalEntry> local =
            table ? ReadLocalHeader(source, entry, &ignored) : std::nullopt;
        if (!local) {
            continue;
        }
        for (std::size_t i = 0; i < table->chunks.size(); ++i) {
            const ChunkRecord& chunk = table->chunks[i];
            // Of three chunks only the one at index 2 is marked as last. When two chunks have the
            // same key, emplace keeps the first.
            chunks_.emplace(ChunkKey{chunk.sha256, chunk.size, i + 1 == table->chunks.size()},
                            StoredChunk{chunk, local->dataOffset});
        }
    }
}

std::optional<std::string> PreviousPackage::CopyChunk(const Sha256Digest& sha256,
                                                      std::uint32_t size, bool last,
                                                      std::string_view window) const {
    const auto found = chunks_.find(ChunkKey{sha256, size, last});
    if (found == chunks_.end()) {
        return std::nullopt;
    }
    const ChunkRecord& chunk = found->second.record;
    std::string compressed(chunk.compressedSize, '\0');
    // Chunk offsets count from the start of the entry's data: data at 1000 and a chunk at 250 give
    // 1250 in the file.
    const std::uint64_t at = found->second.dataOffset + chunk.compressedOffset;
    if (file_->ReadAt(compressed.data(), compressed.size(), at) !=
        static_cast<std::int64_t>(compressed.size())) {
        return std::nullopt;
    }
    // Only data that inflates where it goes to exactly the chunk's bytes is
    // copied: a chunk may refer to the bytes before it, which the new file
    // may have changed.
    std::vector<unsigned char> inflated(chunk.size);
    if (!InflateChunk(
            std::span(reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size()),
            chunk, last,
            std::span(reinterpret_cast<const unsigned char*>(window.data()), window.size()),
            inflated, nullptr)) {
        return std::nullopt;
    }
    return compressed;
}

bool PreviousPackage::MayHold(const PackageEntry& entry) const {
    const auto found = stored_.find(entry.name);
    // The end test must come before the size test, which dereferences the iterator.
    return !entry.folder && found != stored_.end() &&
           found->second.entry->uncompressedSize == entry.size;
}

bool PreviousPackage::Matches(const PackageEntry& entry, EntryData* data) const {
    const auto found = stored_.find(entry.name);
    if (found == stored_.end()) {
        return false;
    }
    const Stored& stored = found->second;
    // Work on a copy, so that a failed match leaves the caller's data untouched.
    EntryData copied = *data;
    // The compressed size and the text flag are results of deflating, which has not happened for
    // the new file, so they come from the old entry and cannot cause a mismatch themselves.
    copied.compressed = stored.entry->compressedSize;
    copied.text = LittleEndianAt(stored.header, kInternalAttributesAt, 2) & 1;
    // The old position is used too, so an entry that moves within the new package still matches.
    // The prefix comes off first: 1536 with a prefix of 512 gives 1024.
    const std::uint64_t offset = stored.entry->localHeaderOffset - directory_.prefix;
    if (CentralHeader(entry, copied, offset) != stored.header) {
        return false;
    }
    *data = copied;
    return true;
}

bool PreviousPackage::DataRange(const Stored& stored, std::uint64_t* offset,
                                std::string* error) const {
    FileSource source(*file_);
    Error reason;
    const std::optional<ZipLocalEntry> local = ReadLocalHeader(source, *stored.entry, &reason);
    if (!local) {
        *error = reason.message;
        return false;
    }
    *offset = local->dataOffset;
    return true;
}

bool PreviousPackage::Read(std::uint64_t offset, std::uint64_t size,
                           const std::function<bool(std::string_view piece)>& sink) const {
    std::vector<char> buffer(BufferFor(size));
    while (size > 0) {
        // 2.5 MiB goes out as 1, 1 and 0.5 MiB. For size 0 the sink is never called and the result
        // is true.
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, kPiece));
        if (file_->ReadAt(buffer.data(), wanted, offset) != static_cast<std::int64_t>(wanted) ||
            !sink(std::string_view(buffer.data(), wanted))) {
            return false;
        }
        offset += wanted;
        size -= wanted;
    }
    return true;
}

bool PreviousPackage::Check(const PackageEntry& entry, const EntryData& data) const {
    // Throws when the name is not held, so ask only after Matches returned true.
    const Stored& stored = stored_.at(entry.name);
    std::uint64_t offset = 0;
    std::string ignored;
    if (!DataRange(stored, &offset, &ignored)) {
        return false;
    }
    z_stream stream{};
    // Negative window bits select raw deflate, as ZIP entries carry no zlib header or trailer.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        return false;
    }
    // Owns only the inflate state, not the struct on the stack, and frees it on every return from
    // here on.
    const std::unique_ptr<z_stream, int (*)(z_stream*)> inflating(&stream, inflateEnd);
    std::vector<unsigned char> output(BufferFor(data.uncompressed));
    Sha256 sha256;
    std::uint64_t inflated = 0;
    int status = Z_OK;
    const bool read = Read(offset, data.compressed, [&](std::string_view piece) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        stream.avail_in = static_cast<uInt>(piece.size());
        // A full output buffer may leave more output waiting inside zlib, so the loop goes on even
        // when the piece is used up.
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            status = inflate(&stream, Z_NO_FLUSH);
            const std::size_t made = output.size() - stream.avail_out;
            sha256.Update(std::span<const unsigned char>(output.data(), made));
            inflated += made;
        } while (status == Z_OK && (stream.avail_in > 0 || stream.avail_out == 0));
        // Z_BUF_ERROR: all output is out and the stream wants more input.
        if (status == Z_BUF_ERROR) {
            // This comes up when the round before used up the piece and exactly filled the output.
            status = Z_OK;
        }
        // Data after the end of the stream would be no part of it.
        return status == Z_OK || (status == Z_STREAM_END && stream.avail_in == 0);
    });
    // A stream cut short leaves the status at Z_OK, as does empty data, so the end must have been
    // seen.
    return read && status == Z_STREAM_END && inflated == data.uncompressed &&
           sha256.Finish() == data.sha256;
}

bool PreviousPackage::Copy(const PackageEntry& entry,
                           const std::function<bool(std::string_view piece)>& sink,
                           std::string* error) const {
    const Stored& stored = stored_.at(entry.name);
    std::uint64_t offset = 0;
    std::string reason;
    // Only DataRange fills in the reason; a failed read or a sink that returns false gives the
    // message without one.
    if (!DataRange(stored, &offset, &reason) || !Read(offset, stored.entry->compressedSize, sink)) {
        *error = "cannot copy the data of " + Quoted(entry.source) + " from the previous package " +
                 Quoted(path_) + (reason.empty() ? "" : ": " + reason);
        return false;
    }
    return true;
}

}  // namespace pack
