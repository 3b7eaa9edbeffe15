#include "archive/ZipReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr std::size_t kLongestComment = 0xFFFF;
// Read with a local header beyond its name, so that one read mostly takes
// its extra field too.
constexpr std::size_t kExtraReadAhead = 256;
// The shortest data descriptor: the CRC and two sizes of 4 bytes, without
// the optional signature before them.
constexpr std::size_t kDescriptorSize = 12;

// A directory never holds more than the file, and the file's offsets are
// 64 bits: every size the reader keeps in memory fits a std::size_t.
static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t));

// Takes little-endian fields one after another; the caller checks Left()
// before it takes any.
class FieldReader {
public:
    explicit FieldReader(std::span<const unsigned char> bytes) : m_bytes(bytes) {}

    std::size_t Left() const { return m_bytes.size(); }
    const unsigned char* Next() const { return m_bytes.data(); }
    std::uint16_t U16() { return static_cast<std::uint16_t>(Take(2)); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(Take(4)); }
    std::uint64_t U64() { return Take(8); }
    std::span<const unsigned char> Bytes(std::size_t size) {
        const std::span<const unsigned char> taken = m_bytes.first(size);
        m_bytes = m_bytes.subspan(size);
        return taken;
    }

private:
    std::uint64_t Take(std::size_t size) { return ReadLittleEndian(Bytes(size).data(), size); }

    std::span<const unsigned char> m_bytes;
};

// The ways out of a check that fails: the reason goes into *error.
bool Reject(Error* error, const char* reason, Error::Kind kind = Error::Kind::Malformed) {
    return Fail(error, kind, reason);
}
std::nullopt_t Refuse(Error* error, const char* reason, Error::Kind kind = Error::Kind::Malformed) {
    Fail(error, kind, reason);
    return std::nullopt;
}
bool ReadFully(ByteSource& source, unsigned char* buffer, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const std::int64_t n = source.ReadAt(buffer, size, offset);
        if (n <= 0 || static_cast<std::uint64_t>(n) > size) {
            return false;
        }
        const auto done = static_cast<std::size_t>(n);
        buffer += done;
        size -= done;
        offset += done;
    }
    return true;
}

// What the end records say of the directory.
struct DirectoryEnd {
    std::uint64_t position = 0;  // of the zip64 end record, else of the end record
    std::uint32_t disk = 0;
    std::uint32_t directoryDisk = 0;
    std::uint64_t entriesOnDisk = 0;
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // where the directory begins, not counting a prefix
};

// The last end record in `tail`, the file's bytes from `tailStart` to its
// end, whose comment ends inside the file.
std::optional<DirectoryEnd> FindEnd(std::span<const unsigned char> tail, std::uint64_t tailStart) {
    for (std::size_t at = tail.size() - kZipEndSize + 1; at-- > 0;) {
        const unsigned char* const p = &tail[at];
        if (ReadLittleEndian(p, 4) != kZipEndSignature ||
            ReadLittleEndian(p + 20, 2) > tail.size() - kZipEndSize - at) {
            continue;
        }
        FieldReader fields(tail.subspan(at + 4, kZipEndSize - 4));
        DirectoryEnd end;
        end.position = tailStart + at;
        end.disk = fields.U16();
        end.directoryDisk = fields.U16();
        end.entriesOnDisk = fields.U16();
        end.entries = fields.U16();
        end.size = fields.U32();
        end.offset = fields.U32();
        return end;
    }
    return std::nullopt;
}

// Takes the zip64 end record's values when its locator precedes the end
// record. The record lies right before its locator, wherever the locator
// says it lies: that offset counts no prefix.
bool ApplyZip64End(ByteSource& source, DirectoryEnd& end, Error* error) {
    if (end.position < kZip64LocatorSize) {
        return true;
    }
    const std::uint64_t locatorAt = end.position - kZip64LocatorSize;
    unsigned char locator[kZip64LocatorSize];
    if (!ReadFully(source, locator, sizeof locator, locatorAt)) {
        return Reject(error, "cannot read the zip64 end locator", Error::Kind::Unreadable);
    }
    FieldReader fields(locator);
    if (fields.U32() != kZip64LocatorSignature) {
        return true;
    }
    const std::uint32_t recordDisk = fields.U32();
    fields.U64();  // where the zip64 end record lies
    if (recordDisk != 0 || fields.U32() > 1) {
        return Reject(error, "the archive spans several disks");
    }
    unsigned char record[kZip64EndSize];
    if (locatorAt < kZip64EndSize ||
        !ReadFully(source, record, sizeof record, locatorAt - kZip64EndSize)) {
        return Reject(error, "the zip64 end record is missing");
    }
    FieldReader values(record);
    if (values.U32() != kZip64EndSignature) {
        return Reject(error, "the zip64 end record is missing");
    }
    values.Bytes(12);  // its size, and the versions that made it and that it needs
    end.position = locatorAt - kZip64EndSize;
    end.disk = values.U32();
    end.directoryDisk = values.U32();
    end.entriesOnDisk = values.U64();
    end.entries = values.U64();
    end.size = values.U64();
    end.offset = values.U64();
    return true;
}

// Takes zip64 values for exactly the fields that hold the marker, in the
// order of the fields.
bool ApplyZip64Extra(std::span<const unsigned char> extra, ZipDirectoryEntry& entry,
                     std::uint64_t& offset, Error* error) {
    FieldReader values(FindExtraBlock(extra, kZip64ExtraTag).value_or(extra.first(0)));
    for (std::uint64_t* const field : {&entry.uncompressedSize, &entry.compressedSize, &offset}) {
        if (*field != kZip64Marker) {
            continue;
        }
        if (values.Left() < 8) {
            return Reject(error, "a zip64 value is missing from a directory header");
        }
        *field = values.U64();
    }
    return true;
}

// Reads the headers of the directory's bytes into `directory`; there must
// be `count` of them.
bool ReadHeaders(std::span<const unsigned char> bytes, std::uint64_t count, ZipDirectory& directory,
                 Error* error) {
    const std::uint64_t archiveSize = directory.start - directory.prefix;
    directory.entries.reserve(count);
    FieldReader fields(bytes);
    // What follows the last header, such as a digital signature, is no
    // entry.
    while (fields.Left() >= 4 && ReadLittleEndian(fields.Next(), 4) == kZipCentralHeaderSignature) {
        if (fields.Left() < kZipCentralHeaderSize) {
            return Reject(error, "a directory header runs past the directory");
        }
        ZipDirectoryEntry& entry = directory.entries.emplace_back();
        fields.U32();  // the signature
        entry.versionMadeBy = fields.U16();
        fields.U16();  // the version needed
        entry.flags = fields.U16();
        entry.method = fields.U16();
        entry.dosDateTime = fields.U32();
        entry.crc = fields.U32();
        entry.compressedSize = fields.U32();
        entry.uncompressedSize = fields.U32();
        const std::size_t nameSize = fields.U16();
        const std::size_t extraSize = fields.U16();
        const std::size_t commentSize = fields.U16();
        fields.U32();  // the disk it starts on, and the internal attributes
        entry.externalAttributes = fields.U32();
        std::uint64_t offset = fields.U32();
        if (fields.Left() < nameSize + extraSize + commentSize) {
            return Reject(error, "a name, extra field or comment runs past the directory");
        }
        const std::span<const unsigned char> name = fields.Bytes(nameSize);
        entry.name.assign(name.begin(), name.end());
        const std::span<const unsigned char> extra = fields.Bytes(extraSize);
        entry.extra.assign(extra.begin(), extra.end());
        fields.Bytes(commentSize);
        if (!ApplyZip64Extra(extra, entry, offset, error)) {
            return false;
        }
        if (offset >= archiveSize) {
            return Reject(error, "a local header lies at or past the directory");
        }
        entry.localHeaderOffset = directory.prefix + offset;
    }
    if (directory.entries.size() != count) {
        return Reject(error, "the entry count differs from the headers found");
    }
    return true;
}

// Gives each entry the next local header in the file as its limit, or the
// directory after the last one.
bool SetLimits(ZipDirectory& directory, Error* error) {
    std::vector<std::uint64_t> offsets;
    offsets.reserve(directory.entries.size());
    for (const ZipDirectoryEntry& entry : directory.entries) {
        offsets.push_back(entry.localHeaderOffset);
    }
    std::sort(offsets.begin(), offsets.end());
    // Entries that share their data could unpack far more than the archive
    // holds.
    if (std::adjacent_find(offsets.begin(), offsets.end()) != offsets.end()) {
        return Reject(error, "two entries share a local header");
    }
    for (ZipDirectoryEntry& entry : directory.entries) {
        const auto next = std::upper_bound(offsets.begin(), offsets.end(), entry.localHeaderOffset);
        entry.limit = next == offsets.end() ? directory.start : *next;
    }
    return true;
}

}  // namespace

std::uint64_t ReadLittleEndian(const unsigned char* p, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes; i-- > 0;) {
        value = value << 8 | p[i];
    }
    return value;
}

std::optional<std::span<const unsigned char>> FindExtraBlock(std::span<const unsigned char> extra,
                                                             std::uint16_t tag) {
    FieldReader blocks(extra);
    while (blocks.Left() >= 4) {
        const std::uint16_t blockTag = blocks.U16();
        const std::size_t size = blocks.U16();
        if (size > blocks.Left()) {
            return std::nullopt;
        }
        const std::span<const unsigned char> data = blocks.Bytes(size);
        if (blockTag == tag) {
            return data;
        }
    }
    return std::nullopt;
}

std::optional<ZipDirectory> ReadZipDirectory(ByteSource& source, std::uint64_t fileSize,
                                             Error* error, std::uint64_t likelyTail) {
    if (fileSize < kZipEndSize) {
        return Refuse(error, "the file is too short for an archive");
    }
    // The last read takes every place where the end record may begin, behind
    // a comment of up to 65,535 bytes.
    const std::uint64_t longest = std::min<std::uint64_t>(fileSize, kZipEndSize + kLongestComment);
    std::vector<unsigned char> tail;
    std::uint64_t tailStart = fileSize;
    std::optional<DirectoryEnd> end;
    for (const std::uint64_t size :
         {std::clamp<std::uint64_t>(likelyTail, kZipEndSize, longest), longest}) {
        if (end || size <= tail.size()) {
            continue;
        }
        tail.resize(size);
        tailStart = fileSize - size;
        if (!ReadFully(source, tail.data(), tail.size(), tailStart)) {
            return Refuse(error, "cannot read the end of the file", Error::Kind::Unreadable);
        }
        end = FindEnd(tail, tailStart);
    }
    if (!end) {
        return Refuse(error, "no end record");
    }
    if (!ApplyZip64End(source, *end, error)) {
        return std::nullopt;
    }
    if (end->disk != 0 || end->directoryDisk != 0 || end->entriesOnDisk != end->entries) {
        return Refuse(error, "the archive spans several disks");
    }
    if (end->size > end->position || end->offset > end->position - end->size) {
        return Refuse(error, "the directory lies outside the file");
    }
    if (end->entries > end->size / kZipCentralHeaderSize) {
        return Refuse(error, "the directory is too small for its entry count");
    }
    ZipDirectory directory;
    directory.start = end->position - end->size;
    directory.size = end->size;
    // Bytes before the archive move the directory past its recorded offset;
    // offsets adjusted for them already leave no difference.
    directory.prefix = directory.start - end->offset;
    std::vector<unsigned char> bytes;
    if (directory.start >= tailStart) {
        const auto from = tail.begin() + static_cast<std::ptrdiff_t>(directory.start - tailStart);
        bytes.assign(from, from + static_cast<std::ptrdiff_t>(end->size));
    } else {
        bytes.resize(end->size);
        if (!ReadFully(source, bytes.data(), bytes.size(), directory.start)) {
            return Refuse(error, "cannot read the directory", Error::Kind::Unreadable);
        }
    }
    if (!ReadHeaders(bytes, end->entries, directory, error) || !SetLimits(directory, error)) {
        return std::nullopt;
    }
    return directory;
}

std::optional<std::size_t> LocalHeaderSize(std::span<const unsigned char> fixed) {
    if (fixed.size() < kZipLocalHeaderSize ||
        ReadLittleEndian(fixed.data(), 4) != kZipLocalHeaderSignature) {
        return std::nullopt;
    }
    return kZipLocalHeaderSize + ReadLittleEndian(&fixed[26], 2) + ReadLittleEndian(&fixed[28], 2);
}

std::optional<ZipLocalHeader> ParseLocalHeader(std::span<const unsigned char> bytes, Error* error) {
    const std::optional<std::size_t> size = LocalHeaderSize(bytes);
    if (!size) {
        return Refuse(error, "no local header");
    }
    if (*size != bytes.size()) {
        return Refuse(error, "the local header's name and extra field do not fit its size");
    }
    FieldReader fields(bytes.subspan(6));  // past the signature and the version needed
    ZipLocalHeader header;
    header.size = *size;
    header.flags = fields.U16();
    header.method = fields.U16();
    fields.U32();  // the DOS time and date
    header.crc = fields.U32();
    header.compressedSize = fields.U32();
    header.uncompressedSize = fields.U32();
    const std::size_t nameSize = fields.U16();
    const std::size_t extraSize = fields.U16();
    const std::span<const unsigned char> name = fields.Bytes(nameSize);
    header.name.assign(name.begin(), name.end());
    const std::span<const unsigned char> extra = fields.Bytes(extraSize);
    header.extra.assign(extra.begin(), extra.end());
    const bool zip64 =
        header.compressedSize == kZip64Marker || header.uncompressedSize == kZip64Marker;
    // Sizes that follow the data mean nothing here, zip64 or not.
    if (!zip64 || (header.flags & kZipFlagDescriptor)) {
        return header;
    }
    // A local zip64 block holds both sizes, the uncompressed one first.
    const auto block = FindExtraBlock(header.extra, kZip64ExtraTag);
    if (!block || block->size() < 16) {
        return Refuse(error, "a zip64 size is missing from a local header");
    }
    if (header.uncompressedSize == kZip64Marker) {
        header.uncompressedSize = ReadLittleEndian(block->data(), 8);
    }
    if (header.compressedSize == kZip64Marker) {
        header.compressedSize = ReadLittleEndian(block->data() + 8, 8);
    }
    return header;
}

std::optional<ZipLocalEntry> ReadLocalHeader(ByteSource& source, const ZipDirectoryEntry& entry,
                                             Error* error) {
    if (entry.localHeaderOffset > entry.limit ||
        entry.limit - entry.localHeaderOffset < kZipLocalHeaderSize) {
        return Refuse(error, "the local header runs past the entry's limit");
    }
    const std::uint64_t room = entry.limit - entry.localHeaderOffset;
    // Mostly the whole header, when its name is the directory's.
    std::vector<unsigned char> bytes(
        std::min<std::uint64_t>(room, kZipLocalHeaderSize + entry.name.size() + kExtraReadAhead));
    if (!ReadFully(source, bytes.data(), bytes.size(), entry.localHeaderOffset)) {
        return Refuse(error, "cannot read the local header", Error::Kind::Unreadable);
    }
    const std::optional<std::size_t> size = LocalHeaderSize(bytes);
    if (!size) {
        return Refuse(error, "no local header at the entry's offset");
    }
    if (*size > room) {
        return Refuse(error, "the local header runs past the entry's limit");
    }
    const std::size_t held = bytes.size();
    bytes.resize(*size);
    if (*size > held &&
        !ReadFully(source, bytes.data() + held, *size - held, entry.localHeaderOffset + held)) {
        return Refuse(error, "cannot read the local header", Error::Kind::Unreadable);
    }
    std::optional<ZipLocalHeader> header = ParseLocalHeader(bytes, error);
    if (!header) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> dataOffset = LocalDataOffset(*header, entry, error);
    if (!dataOffset) {
        return std::nullopt;
    }
    return ZipLocalEntry{*dataOffset, std::move(header->extra)};
}

std::optional<std::uint64_t> LocalDataOffset(const ZipLocalHeader& header,
                                             const ZipDirectoryEntry& entry, Error* error) {
    const bool descriptor = (header.flags & kZipFlagDescriptor) != 0;
    const bool agrees =
        header.method == entry.method && descriptor == ((entry.flags & kZipFlagDescriptor) != 0) &&
        (descriptor || (header.crc == entry.crc && header.compressedSize == entry.compressedSize &&
                        header.uncompressedSize == entry.uncompressedSize));
    if (!agrees) {
        return Refuse(error, "the local header contradicts the directory");
    }
    if (entry.localHeaderOffset > entry.limit ||
        header.size > entry.limit - entry.localHeaderOffset) {
        return Refuse(error, "the local header runs past the entry's limit");
    }
    const std::uint64_t dataOffset = entry.localHeaderOffset + header.size;
    if (entry.compressedSize > entry.limit - dataOffset) {
        return Refuse(error, "the entry's data runs past its limit");
    }
    return dataOffset;
}

std::optional<std::array<unsigned char, kEntryDigestSize>> EntryDigest(
    const ZipDirectoryEntry& entry) {
    const auto block = FindExtraBlock(entry.extra, kEntryDigestTag);
    if (!block || block->size() != kEntryDigestSize) {
        return std::nullopt;
    }
    std::array<unsigned char, kEntryDigestSize> digest;
    std::copy(block->begin(), block->end(), digest.begin());
    return digest;
}

bool CheckDataDescriptor(ByteSource& source, const ZipDirectoryEntry& entry,
                         std::uint64_t dataOffset, Error* error) {
    if (!(entry.flags & kZipFlagDescriptor)) {
        return true;
    }
    if (dataOffset > entry.limit || entry.compressedSize > entry.limit - dataOffset) {
        return Reject(error, "the entry's data runs past its limit");
    }
    const std::uint64_t at = dataOffset + entry.compressedSize;
    unsigned char bytes[kDescriptorSize + 4];
    const std::size_t room = std::min<std::uint64_t>(sizeof bytes, entry.limit - at);
    if (room < kDescriptorSize) {
        return Reject(error, "the data descriptor runs past the entry's limit");
    }
    if (!ReadFully(source, bytes, room, at)) {
        return Reject(error, "cannot read the data descriptor", Error::Kind::Unreadable);
    }
    // A CRC that equals the signature is no signature.
    const auto first = static_cast<std::uint32_t>(ReadLittleEndian(bytes, 4));
    const bool signature = first == kZipDescriptorSignature && first != entry.crc;
    if (signature && room < kDescriptorSize + 4) {
        return Reject(error, "the data descriptor runs past the entry's limit");
    }
    if ((signature ? ReadLittleEndian(bytes + 4, 4) : first) != entry.crc) {
        return Reject(error, "the data descriptor's CRC differs from the directory's",
                      Error::Kind::Mismatch);
    }
    return true;
}
