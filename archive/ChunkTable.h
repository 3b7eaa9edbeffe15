#pragma once
// The chunk table of a large entry: where each of its content-defined chunks
// (archive/ContentChunker.h) lies in the file and in the entry's deflated
// data, and the SHA-256 of its bytes. Each chunk ends byte-aligned at the end
// of a block (a sync flush; the last one ends the stream), so raw inflate can
// start at any chunk's compressed offset, while the entry stays one deflate
// stream for every other reader. A chunk was deflated with the 32 KiB of the
// file before it as its dictionary (a windowed table, version 2), or from an
// empty state (a full flush, version 1): a reader of a windowed table
// inflates a chunk with the bytes before it, which a reader that builds or
// reads the file in order holds.
//
// The tables of a package lie together in one block between the last entry's
// data and the directory, outside every entry, so that other readers never
// see them. The entry's directory header names its table by place, size and
// SHA-256 (kChunkTableTag), so the directory's digest vouches for the table.
//
// A table's bytes, little-endian:
//   "QCT" and the format's version (1 or 2)  4 bytes
//   minimum, spacing, maximum of the chunker  3 x 4 bytes
//   the number of chunks                      4 bytes
//   for each chunk: its size, its compressed size (4 bytes each), the
//   SHA-256 of its bytes (32 bytes)
// Offsets follow from the sizes: the chunks lie one after another, in the
// file and in the data.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/ContentChunker.h"
#include "archive/ZipReader.h"
#include "base/ByteSource.h"
#include "base/Digest.h"
#include "base/Error.h"

// The directory header's block that names the entry's chunk table ("QC"): the
// table's offset in the archive (counted as local header offsets are, 8
// bytes), its size (4 bytes) and its SHA-256 (32 bytes).
inline constexpr std::uint16_t kChunkTableTag = 0x4351;
inline constexpr std::size_t kChunkTablePlaceSize = 8 + 4 + kSha256Size;
inline constexpr std::size_t kChunkTableHeaderSize = 20;
inline constexpr std::size_t kChunkRecordSize = 4 + 4 + kSha256Size;

struct ChunkRecord {
    std::uint64_t offset = 0;  // in the file
    std::uint32_t size = 0;
    std::uint64_t compressedOffset = 0;  // from the start of the entry's data
    std::uint32_t compressedSize = 0;
    Sha256Digest sha256{};

    bool operator==(const ChunkRecord&) const = default;
};

struct ChunkTable {
    ChunkParameters parameters;
    std::vector<ChunkRecord> chunks;  // in the file's order
    bool windowed = true;             // each chunk inflates with the bytes before it

    bool operator==(const ChunkTable&) const = default;
};

// The most of the file before a chunk that a windowed chunk refers to:
// deflate's window.
inline constexpr std::size_t kChunkWindow = 32 << 10;

// What the publisher's tool cuts a file of `size` bytes with: its table grows
// as the file over the average chunk, and a change costs at least a chunk, so
// the average is near the square root of what the file's table would take
// in one-byte chunks (a power of two, from 16 KiB to 1 MiB), and a quarter of
// it is the minimum, four times it the maximum.
ChunkParameters ChunkParametersFor(std::uint64_t size);

// The last kChunkWindow bytes of a file built or read chunk by chunk in
// order: what the next chunk of a windowed table inflates with. One for a
// table that is not windowed holds nothing.
class ChunkWindow {
public:
    explicit ChunkWindow(bool windowed) : windowed_(windowed) {}
    void Add(std::span<const unsigned char> bytes);
    std::span<const unsigned char> Bytes() const { return bytes_; }

private:
    bool windowed_;
    std::vector<unsigned char> bytes_;
};

// Where a directory header says its entry's table lies.
struct ChunkTablePlace {
    std::uint64_t offset = 0;  // as local header offsets are counted: no prefix
    FileDigest digest;         // of the table's bytes
};

// The table's bytes, as a package holds them. Its chunks' offsets must lie
// one after another from 0.
std::string EncodeChunkTable(const ChunkTable& table);
// The directory header's block that names a table (its tag and size first).
std::string EncodeChunkTablePlace(const ChunkTablePlace& place);

// Whether the directory header of `entry` names a chunk table.
bool HasChunkTable(const ZipDirectoryEntry& entry);

// The place that the directory header of `entry` names. None, with the
// reason in *error, when it names none or the block is malformed.
std::optional<ChunkTablePlace> FindChunkTablePlace(const ZipDirectoryEntry& entry, Error* error);

// The table that `bytes` holds for `entry`. None, with the reason in *error,
// when it is malformed, its parameters are unusable, or its chunks do not
// add up to the entry's sizes, one of them is empty or longer than the
// chunker's maximum, or one but the last is shorter than its minimum.
std::optional<ChunkTable> ParseChunkTable(std::span<const unsigned char> bytes,
                                          const ZipDirectoryEntry& entry, Error* error);

// Reads the table of `entry`, a directory header of `directory` that the
// `source`'s archive holds: from the place its header names, which must lie
// before the directory, checked against the digest there (Mismatch), then
// parsed. None, with the reason in *error, otherwise; also when the entry
// names no table, or is not deflated.
std::optional<ChunkTable> ReadChunkTable(ByteSource& source, const ZipDirectory& directory,
                                         const ZipDirectoryEntry& entry, Error* error);

// Inflates a chunk's compressed bytes into `out`, which must hold
// `chunk.size` bytes, with `window` (the bytes of the file before it, of
// which the last kChunkWindow count; none for a table that is not windowed)
// as deflate's dictionary, and checks that they are exactly the chunk:
// its size and SHA-256, and an end where the chunk ends (byte-aligned at the
// end of a block, or for the last chunk at the end of the stream), so that
// the next chunk can be inflated alone too. False, with the reason in
// *error (Mismatch when the bytes are not the chunk's), otherwise.
bool InflateChunk(std::span<const unsigned char> compressed, const ChunkRecord& chunk, bool last,
                  std::span<const unsigned char> window, std::span<unsigned char> out,
                  Error* error);
