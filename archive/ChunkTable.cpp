#include "archive/ChunkTable.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

constexpr unsigned char kMagic[3] = {'Q', 'C', 'T'};
constexpr unsigned char kFullFlushed = 1;
constexpr unsigned char kWindowed = 2;
constexpr unsigned kMethodDeflated = 8;

void PutLittleEndian(std::string& out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>(value >> (8 * i)));
    }
}

void PutDigest(std::string& out, const Sha256Digest& digest) {
    out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
}

Sha256Digest DigestAt(const unsigned char* p) {
    Sha256Digest digest;
    std::copy(p, p + digest.size(), digest.begin());
    return digest;
}

std::nullopt_t Refuse(Error* error, const char* reason, Error::Kind kind = Error::Kind::Malformed) {
    Fail(error, kind, reason);
    return std::nullopt;
}

// Whether the chunks are as long as the chunker can cut them and add up to
// the entry's sizes.
bool ChunksFit(const ChunkTable& table, const ZipDirectoryEntry& entry, Error* error) {
    const ChunkParameters& limits = table.parameters;
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
    for (std::size_t i = 0; i < table.chunks.size(); ++i) {
        const ChunkRecord& chunk = table.chunks[i];
        const bool last = i + 1 == table.chunks.size();
        if (chunk.size == 0 || chunk.size > limits.maximum ||
            (!last && chunk.size < limits.minimum) || chunk.compressedSize == 0) {
            return Fail(error, Error::Kind::Malformed,
                        "a chunk of the chunk table is longer or shorter than its chunker cuts");
        }
        size += chunk.size;
        compressed += chunk.compressedSize;
    }
    if (size != entry.uncompressedSize || compressed != entry.compressedSize) {
        return Fail(error, Error::Kind::Malformed,
                    "the chunks of the chunk table do not add up to the entry's sizes");
    }
    return true;
}

}  // namespace

ChunkParameters ChunkParametersFor(std::uint64_t size) {
    constexpr std::uint32_t kLeast = 16 << 10;
    constexpr std::uint32_t kMost = 1 << 20;
    const double balance = std::sqrt(static_cast<double>(size) * kChunkRecordSize);
    std::uint32_t average = kLeast;
    // Up to the nearer power of two: past the geometric mean of the two.
    while (average < kMost && balance > average * std::sqrt(2.0)) {
        average *= 2;
    }
    return {average / 4, average - average / 4, average * 4};
}

void ChunkWindow::Add(std::span<const unsigned char> bytes) {
    if (!windowed_) {
        return;
    }
    if (bytes.size() >= kChunkWindow) {
        bytes_.assign(bytes.end() - kChunkWindow, bytes.end());
        return;
    }
    const std::size_t kept = std::min(bytes_.size(), kChunkWindow - bytes.size());
    bytes_.erase(bytes_.begin(), bytes_.end() - static_cast<std::ptrdiff_t>(kept));
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

std::string EncodeChunkTable(const ChunkTable& table) {
    std::string out;
    out.reserve(kChunkTableHeaderSize + table.chunks.size() * kChunkRecordSize);
    out.append(reinterpret_cast<const char*>(kMagic), sizeof kMagic);
    out.push_back(static_cast<char>(table.windowed ? kWindowed : kFullFlushed));
    PutLittleEndian(out, table.parameters.minimum, 4);
    PutLittleEndian(out, table.parameters.spacing, 4);
    PutLittleEndian(out, table.parameters.maximum, 4);
    PutLittleEndian(out, table.chunks.size(), 4);
    for (const ChunkRecord& chunk : table.chunks) {
        PutLittleEndian(out, chunk.size, 4);
        PutLittleEndian(out, chunk.compressedSize, 4);
        PutDigest(out, chunk.sha256);
    }
    return out;
}

std::string EncodeChunkTablePlace(const ChunkTablePlace& place) {
    std::string out;
    PutLittleEndian(out, kChunkTableTag, 2);
    PutLittleEndian(out, kChunkTablePlaceSize, 2);
    PutLittleEndian(out, place.offset, 8);
    PutLittleEndian(out, place.digest.size, 4);
    PutDigest(out, place.digest.sha256);
    return out;
}

bool HasChunkTable(const ZipDirectoryEntry& entry) {
    return FindExtraBlock(entry.extra, kChunkTableTag).has_value();
}

std::optional<ChunkTablePlace> FindChunkTablePlace(const ZipDirectoryEntry& entry, Error* error) {
    const auto block = FindExtraBlock(entry.extra, kChunkTableTag);
    if (!block) {
        return Refuse(error, "the entry has no chunk table");
    }
    if (block->size() != kChunkTablePlaceSize) {
        return Refuse(error, "the entry's chunk table block has the wrong size");
    }
    ChunkTablePlace place;
    place.offset = ReadLittleEndian(block->data(), 8);
    place.digest.size = ReadLittleEndian(block->data() + 8, 4);
    place.digest.sha256 = DigestAt(block->data() + 12);
    return place;
}

std::optional<ChunkTable> ParseChunkTable(std::span<const unsigned char> bytes,
                                          const ZipDirectoryEntry& entry, Error* error) {
    if (bytes.size() < kChunkTableHeaderSize ||
        !std::equal(kMagic, kMagic + sizeof kMagic, bytes.begin()) ||
        (bytes[3] != kFullFlushed && bytes[3] != kWindowed)) {
        return Refuse(error, "the chunk table is not one of this format");
    }
    ChunkTable table;
    table.windowed = bytes[3] == kWindowed;
    table.parameters.minimum = static_cast<std::uint32_t>(ReadLittleEndian(&bytes[4], 4));
    table.parameters.spacing = static_cast<std::uint32_t>(ReadLittleEndian(&bytes[8], 4));
    table.parameters.maximum = static_cast<std::uint32_t>(ReadLittleEndian(&bytes[12], 4));
    const std::uint64_t count = ReadLittleEndian(&bytes[16], 4);
    if (!UsableChunkParameters(table.parameters)) {
        return Refuse(error, "the chunk table's chunker cannot cut so");
    }
    if (count == 0 || (bytes.size() - kChunkTableHeaderSize) / kChunkRecordSize != count ||
        (bytes.size() - kChunkTableHeaderSize) % kChunkRecordSize != 0) {
        return Refuse(error, "the chunk table's size is not that of its chunks");
    }
    table.chunks.resize(count);
    const unsigned char* p = bytes.data() + kChunkTableHeaderSize;
    std::uint64_t offset = 0;
    std::uint64_t compressedOffset = 0;
    for (ChunkRecord& chunk : table.chunks) {
        chunk.offset = offset;
        chunk.size = static_cast<std::uint32_t>(ReadLittleEndian(p, 4));
        chunk.compressedOffset = compressedOffset;
        chunk.compressedSize = static_cast<std::uint32_t>(ReadLittleEndian(p + 4, 4));
        chunk.sha256 = DigestAt(p + 8);
        offset += chunk.size;
        compressedOffset += chunk.compressedSize;
        p += kChunkRecordSize;
    }
    if (!ChunksFit(table, entry, error)) {
        return std::nullopt;
    }
    return table;
}

std::optional<ChunkTable> ReadChunkTable(ByteSource& source, const ZipDirectory& directory,
                                         const ZipDirectoryEntry& entry, Error* error) {
    const std::optional<ChunkTablePlace> place = FindChunkTablePlace(entry, error);
    if (!place) {
        return std::nullopt;
    }
    if (entry.method != kMethodDeflated) {
        return Refuse(error, "an entry with a chunk table is not deflated");
    }
    const std::uint64_t archiveSize = directory.start - directory.prefix;
    if (place->offset > archiveSize || place->digest.size > archiveSize - place->offset) {
        return Refuse(error, "the chunk table runs past the directory");
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(place->digest.size));
    const std::uint64_t at = directory.prefix + place->offset;
    std::size_t read = 0;
    while (read < bytes.size()) {
        const std::int64_t n = source.ReadAt(bytes.data() + read, bytes.size() - read, at + read);
        if (n <= 0) {
            return Refuse(error, "cannot read the chunk table", Error::Kind::Unreadable);
        }
        read += static_cast<std::size_t>(n);
    }
    Sha256 sha256;
    sha256.Update(bytes);
    if (sha256.Finish() != place->digest.sha256) {
        return Refuse(error, "the chunk table differs from its digest in the directory",
                      Error::Kind::Mismatch);
    }
    return ParseChunkTable(bytes, entry, error);
}

bool InflateChunk(std::span<const unsigned char> compressed, const ChunkRecord& chunk, bool last,
                  std::span<const unsigned char> window, std::span<unsigned char> out,
                  Error* error) {
    if (compressed.size() != chunk.compressedSize || out.size() != chunk.size) {
        return Fail(error, Error::Kind::Mismatch,
                    "a chunk's bytes are not as long as its table says");
    }
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        return Fail(error, Error::Kind::Malformed, "cannot start to inflate a chunk");
    }
    const std::unique_ptr<z_stream, int (*)(z_stream*)> inflating(&stream, inflateEnd);
    window = window.last(std::min(window.size(), kChunkWindow));
    if (!window.empty() &&
        inflateSetDictionary(&stream, window.data(), static_cast<uInt>(window.size())) != Z_OK) {
        return Fail(error, Error::Kind::Malformed, "cannot start to inflate a chunk");
    }
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    // Block by block, so that the state at the end tells whether the chunk
    // ends at a block's end. One spare byte of room shows output past the
    // chunk's size.
    unsigned char spare = 0;
    bool spareGiven = false;
    // Until inflate can go no further: Z_BUF_ERROR once the input is used up
    // (or the chunk ends with the stream). The state is that of the last
    // call that went on.
    int status = Z_OK;
    int state = 0;
    while (status == Z_OK && stream.total_out <= chunk.size) {
        if (stream.avail_out == 0 && !spareGiven) {
            spareGiven = true;
            stream.next_out = &spare;
            stream.avail_out = 1;
        }
        status = inflate(&stream, Z_BLOCK);
        state = status == Z_OK ? stream.data_type : state;
    }
    constexpr int kUnusedBits = 7;
    constexpr int kInLastBlock = 64;
    constexpr int kAtBlockEnd = 128;
    const bool ended =
        last ? status == Z_STREAM_END && stream.avail_in == 0
             : status == Z_BUF_ERROR && stream.avail_in == 0 &&
                   (state & (kAtBlockEnd | kInLastBlock | kUnusedBits)) == kAtBlockEnd;
    if (!ended || stream.total_out != chunk.size) {
        return Fail(error, Error::Kind::Mismatch,
                    "a chunk does not inflate to its size, ending where it ends");
    }
    Sha256 sha256;
    sha256.Update(std::span<const unsigned char>(out.data(), out.size()));
    if (sha256.Finish() != chunk.sha256) {
        return Fail(error, Error::Kind::Mismatch, "a chunk's bytes differ from its SHA-256");
    }
    return true;
}
