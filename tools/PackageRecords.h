#pragma once
// The headers that the publisher's tool writes for each entry of a package.
// Everything in them follows from the file and its data, so that the same
// tree gives the same bytes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "manifest/ManifestSignature.h"

namespace pack {

// A file or folder of the tree, as it goes into the package.
struct PackageEntry {
    std::string name;  // UTF-8, '/' between folders, a final '/' for a folder
    std::filesystem::path source;
    bool folder = false;
    unsigned mode = 0;          // permission bits
    std::int64_t modified = 0;  // seconds since 1970-01-01 UTC
    std::uint64_t size = 0;
};

// What the entry's data is once compressed.
struct EntryData {
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    bool text = false;      // as deflate judged the data
    Sha256Digest sha256{};  // of the file's data
    // The chunk table's bytes when the file was deflated in chunks
    // (IsChunked), else empty; how many chunks it has, and how many of them
    // came from the previous package.
    std::string chunk_table;
    std::size_t chunks = 0;
    std::size_t copied_chunks = 0;
};

// From this size on a file is deflated in content-defined chunks with a
// chunk table (archive/ChunkTable.h): a change inside it then costs a
// launcher the chunks it touches, and its chunks deflate on every thread.
inline constexpr std::uint64_t kChunkedFrom = 8 << 20;
inline bool IsChunked(const PackageEntry& entry) {
    return !entry.folder && entry.size >= kChunkedFrom;
}

// From this size on a file's local header keeps room for zip64 sizes:
// deflate can grow incompressible data a little.
bool HasZip64LocalHeader(const PackageEntry& entry);

// The local header before the data is known: CRC and sizes 0 (zip64 sizes 0
// in their block when HasZip64LocalHeader).
std::string LocalHeader(const PackageEntry& entry);

// The CRC and sizes, as they go at kLocalSizesAt in the local header, and,
// for a zip64 local header, the sizes that end it.
inline constexpr std::uint64_t kLocalSizesAt = 14;
std::string LocalSizes(const PackageEntry& entry, const EntryData& data);
std::string LocalZip64Sizes(const EntryData& data);

// The entry's directory header, its local header at `offset`; a chunked
// entry's ends in `chunk_table_place`, the block that names its table.
std::string CentralHeader(const PackageEntry& entry, const EntryData& data, std::uint64_t offset,
                          std::string_view chunk_table_place = {});

// The zip64 end record and locator when the directory of `count` entries at
// `start`, `size` bytes long, needs them, and then the end record.
std::string EndRecords(std::uint64_t count, std::uint64_t start, std::uint64_t size);

}  // namespace pack
