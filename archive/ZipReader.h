#pragma once
// A strict reader of a ZIP archive's directory and of its entries' local
// headers. It decodes no data; it says where each entry's data lies and what
// the directory says of it, once every count, size and offset that leads
// there has been checked against the file: whatever the archive holds, a
// reader of its entries never reads outside them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ByteSource.h"
#include "base/Error.h"
#include "platform/filesystem.h"

// The records' signatures, and their sizes without what follows their fixed
// fields; the writer of packages uses them too.
inline constexpr std::uint32_t kZipLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kZipCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kZipEndSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kZipDescriptorSignature = 0x08074b50;
inline constexpr std::size_t kZipLocalHeaderSize = 30;
inline constexpr std::size_t kZipCentralHeaderSize = 46;
inline constexpr std::size_t kZipEndSize = 22;
inline constexpr std::size_t kZip64EndSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;
// The extra block of zip64 values, and the plain fields' value that sends a
// reader there.
inline constexpr std::uint16_t kZip64ExtraTag = 0x0001;
inline constexpr std::uint32_t kZip64Marker = 0xFFFFFFFF;
// The publisher's tool puts the SHA-256 of each file's data (32 bytes) into
// its directory header under this tag ("QH"), which other readers skip.
inline constexpr std::uint16_t kEntryDigestTag = 0x4851;
inline constexpr std::size_t kEntryDigestSize = 32;

inline constexpr unsigned kZipFlagEncrypted = 0x0001;
// The CRC and sizes follow the data, in a data descriptor.
inline constexpr unsigned kZipFlagDescriptor = 0x0008;
inline constexpr unsigned kZipFlagUtf8 = 0x0800;  // names and comments are UTF-8

// The little-endian number in the `bytes` bytes (up to 8) at `p`.
std::uint64_t ReadLittleEndian(const unsigned char* p, std::size_t bytes);

// The data of the first block with `tag` in an extra field; none when the
// field has none, or runs short before it.
std::optional<std::span<const unsigned char>> FindExtraBlock(std::span<const unsigned char> extra,
                                                             std::uint16_t tag);

// An entry as the directory describes it.
struct ZipDirectoryEntry {
    std::string name;                 // the stored bytes
    std::uint16_t versionMadeBy = 0;  // the host in the high byte
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t dosDateTime = 0;  // the date in the high half, the time in the low
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint32_t externalAttributes = 0;
    std::vector<unsigned char> extra;  // the directory header's extra field
    // Where the local header begins in the file (prefix included), and where
    // the entry's data and descriptor must end: at the next local header, or
    // at the directory.
    std::uint64_t localHeaderOffset = 0;
    std::uint64_t limit = 0;
};

struct ZipDirectory {
    std::uint64_t prefix = 0;  // bytes before the archive, such as a self-extracting stub
    std::uint64_t start = 0;   // where the directory begins in the file
    std::uint64_t size = 0;    // of its headers, from the first to the last
    std::vector<ZipDirectoryEntry> entries;  // in the directory's order
};

// The directory of the archive that ends the `fileSize` bytes of `source`.
// None, with the reason in *error, when it spans several disks, does not fit
// in the file, or contradicts itself; also when two entries share a local
// header, or one lies at or past the directory. The end record is looked for
// in the last `likelyTail` bytes first, and behind the longest comment only
// when it is not there.
std::optional<ZipDirectory> ReadZipDirectory(ByteSource& source, std::uint64_t fileSize,
                                             Error* error,
                                             std::uint64_t likelyTail = kZipEndSize + 0xFFFF);

// How many bytes at the end of an archive hold a directory of
// `directorySize` bytes and the end record, when no comment follows them:
// what a reader of the directory alone fetches first. A zip64 archive keeps
// two more records between them; the reader then asks for the directory's
// first bytes too.
inline std::uint64_t DirectoryTail(std::uint64_t directorySize) {
    return directorySize + kZipEndSize;
}

// The SHA-256 of the entry's data that the publisher's tool put into its
// directory header (kEntryDigestTag); none when it carries none.
std::optional<std::array<unsigned char, kEntryDigestSize>> EntryDigest(
    const ZipDirectoryEntry& entry);

// A local header, with its zip64 sizes applied.
struct ZipLocalHeader {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    // With kZipFlagDescriptor these are what the writer knew before the data
    // (mostly 0); the descriptor after the data holds the real ones.
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::string name;
    std::vector<unsigned char> extra;
    std::size_t size = 0;  // of the whole header; the data follows it
};

// The size of the whole local header whose first kZipLocalHeaderSize bytes
// are `fixed`; none when they are no local header.
std::optional<std::size_t> LocalHeaderSize(std::span<const unsigned char> fixed);

// The local header that `bytes` holds, as long as LocalHeaderSize says. None,
// with the reason in *error, when it is no local header, or a size it marks
// as zip64 is missing from its extra field.
std::optional<ZipLocalHeader> ParseLocalHeader(std::span<const unsigned char> bytes, Error* error);

// Where the data of `entry`, whose local header is `header`, begins in the
// file. None, with the reason in *error, when the header contradicts the
// directory, or the header or the data runs past the entry's limit.
std::optional<std::uint64_t> LocalDataOffset(const ZipLocalHeader& header,
                                             const ZipDirectoryEntry& entry, Error* error);

// Where an entry's data begins in the file, and its local extra field.
struct ZipLocalEntry {
    std::uint64_t dataOffset = 0;
    std::vector<unsigned char> extra;
};

// Reads the local header of `entry` at its offset in `source`. None, with the
// reason in *error, when there is none, it contradicts the directory, or the
// header or the data runs past the entry's limit.
std::optional<ZipLocalEntry> ReadLocalHeader(ByteSource& source, const ZipDirectoryEntry& entry,
                                             Error* error);

// Whether the data descriptor that follows the data of `entry`, which begins
// at `dataOffset`, lies before the entry's limit and gives the directory's
// CRC; true for an entry without one.
bool CheckDataDescriptor(ByteSource& source, const ZipDirectoryEntry& entry,
                         std::uint64_t dataOffset, Error* error);
