#pragma once
// One entry of a ZIP archive as the program installs it: its cleaned name,
// the attributes, permissions and times its file gets, and where and how its
// data is stored.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/Digest.h"
#include "base/Error.h"

struct ZipDirectoryEntry;

// File attribute bits of an entry, as the archive's host describes them.
inline constexpr std::uint32_t kAttributeReadOnly = 0x01;
inline constexpr std::uint32_t kAttributeHidden = 0x02;
inline constexpr std::uint32_t kAttributeSystem = 0x04;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeArchive = 0x20;

struct ZipEntryInfo {
    std::int32_t index = 0;  // position in the central directory
    std::wstring name;       // after CleanEntryName
    std::uint32_t attributes = 0;
    // 100-nanosecond units since 1601-01-01 UTC.
    std::int64_t accessTime = 0;
    std::int64_t creationTime = 0;
    std::int64_t modificationTime = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    // How the data is stored (0 as it is, 8 deflated), where in the archive
    // its local header and the data begin, and the checksum of the decoded
    // data.
    unsigned method = 0;
    std::uint64_t localHeaderOffset = 0;
    std::uint64_t dataOffset = 0;
    std::uint32_t crc = 0;
    // The SHA-256 of the decoded data, as the directory header gives it.
    std::optional<Sha256Digest> sha256;
    // Permission bits a new file gets on systems that have them.
    unsigned permissions = 0;

    bool IsFolder() const { return (attributes & kAttributeDirectory) != 0; }
};

// Describes the `index`th entry of an archive's directory, `header`, as the
// directory alone tells it: its name after CleanEntryName, attributes,
// permissions, sizes, method, CRC, SHA-256 and where its local header lies,
// with the DOS time in all three times. False, with the reason in *error,
// when its name is not UTF-8 or its data cannot be decoded here (encrypted,
// or neither stored nor deflated).
bool DescribeDirectoryEntry(const ZipDirectoryEntry& header, std::int32_t index,
                            ZipEntryInfo* entry, Error* error);

// Takes the times that the "UT" block of an extra field carries, the local
// one or the directory's, into `entry`.
void ApplyExtendedTimes(std::span<const unsigned char> extra, ZipEntryInfo& entry);

// The stored name as text; none when its bytes are not UTF-8, since any
// guess could give two entries one name.
std::optional<std::wstring> DecodeName(const std::string& stored);

// Strips what could lead an entry name out of the folder it is unpacked into
// (drive prefixes, leading separators, "..") until nothing changes. Both the
// backslash and the slash separate folders.
std::wstring CleanEntryName(std::wstring name);
