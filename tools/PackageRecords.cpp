/*
 * Builds the byte strings of a ZIP file's headers and end records, with zip64 forms where the
 * plain fields do not suffice. Nothing here touches a file; the caller places the strings and
 * passes in the offsets. A local header is made before its data exists, so LocalSizes and
 * LocalZip64Sizes later supply bytes to write over its blank sizes. That works only because the
 * same test of the listed size decides the layout each time.
 */
#include "tools/PackageRecords.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "archive/ZipReader.h"

namespace pack {

namespace {

constexpr unsigned kUnixFile = 0100000;
constexpr unsigned kUnixFolder = 0040000;
constexpr unsigned kDosReadOnly = 0x01;
constexpr unsigned kDosFolder = 0x10;
constexpr unsigned kMadeByUnix = (3 << 8) | 45;  // host 3 (Unix), format version 4.5
constexpr unsigned kNeededPlain = 20;
constexpr unsigned kNeededZip64 = 45;
constexpr unsigned kMethodStored = 0;
constexpr unsigned kMethodDeflated = 8;
// This lies 16 MiB below 4 GiB, so a file listed just under the 32-bit limit already gets zip64
// room in case its compressed form comes out larger.
constexpr std::uint64_t kZip64From = 0xFF000000;
// The end record's count of entries has 16 bits.
constexpr std::uint64_t kMostPlainEntries = 0xFFFF;

// Little-endian fields, one after another.
class Fields {
public:
    Fields& U16(std::uint64_t value) { return Put(value, 2); }
    Fields& U32(std::uint64_t value) { return Put(value, 4); }
    Fields& U64(std::uint64_t value) { return Put(value, 8); }
    Fields& Bytes(std::string_view bytes) {
        bytes_.append(bytes);
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    // Writes the lowest byte first: 0x0403 with size 2 gives 03 04. Higher bytes that do not fit
    // are dropped without a sign, so a value that may be too large has to be clamped first, as
    // Plain does.
    Fields& Put(std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes_.push_back(static_cast<char>(value >> (8 * i)));
        }
        return *this;
    }

    std::string bytes_;
};

// A 32-bit field's value, or the marker that sends a reader to the zip64
// block.
std::uint64_t Plain(std::uint64_t value) {
    // A value equal to the marker also reads as the marker, which is why CentralHeader uses `>=`
    // when it picks values for the zip64 block.
    return std::min<std::uint64_t>(value, kZip64Marker);
}

// MS-DOS date and time of a moment, taken in UTC so that the bytes do not
// depend on the machine's time zone; the "UT" field carries the exact time.
std::uint32_t DosDateTime(std::int64_t seconds_since_1970) {
    using namespace std::chrono;
    const sys_seconds moment{seconds(seconds_since_1970)};
    const sys_days day = floor<days>(moment);
    const year_month_day date{day};
    if (date.year() < year(1980)) {
        return (1u << 21) | (1u << 16);  // 1980-01-01 00:00, the earliest
    }
    const hh_mm_ss time{moment - day};
    const auto dos_date = ((static_cast<int>(date.year()) - 1980) << 9) |
                          (static_cast<unsigned>(date.month()) << 5) |
                          static_cast<unsigned>(date.day());
    // DOS time counts seconds in twos, so an odd second is rounded down: 2024-03-05 10:20:31 gives
    // date 0x5865 and time 0x528F.
    const auto dos_time =
        (time.hours().count() << 11) | (time.minutes().count() << 5) | (time.seconds().count() / 2);
    // The time sits in the low half because U32 writes that half first, and a ZIP header has the
    // time before the date.
    return (static_cast<std::uint32_t>(dos_date) << 16) | static_cast<std::uint32_t>(dos_time);
}

// The "UT" extra field with the modification time alone (the same in the
// local and the central header).
std::string ExtendedTimeStamp(std::int64_t modified) {
    // The 5 counts the flag byte, whose lowest bit says that a modification time follows, and the
    // four bytes of that time. The whole field takes 9 bytes.
    return Fields()
        .Bytes("UT")
        .U16(5)
        .Bytes("\1")
        .U32(static_cast<std::uint64_t>(modified))
        .bytes();
}

std::uint32_t ExternalAttributes(const PackageEntry& entry) {
    // The high half is the Unix mode with its file type, the low half the DOS attributes. A file
    // with mode 0644 gives 0x81A40000, a folder with 0755 gives 0x41ED0010, and a file with 0444,
    // which has no write bit, gives 0x81240001.
    return (((entry.folder ? kUnixFolder : kUnixFile) | entry.mode) << 16) |
           (entry.folder ? kDosFolder : 0) | ((entry.mode & 0222) ? 0 : kDosReadOnly);
}

}  // namespace

bool HasZip64LocalHeader(const PackageEntry& entry) {
    return !entry.folder && entry.size >= kZip64From;
}

// The order has to stay: the CRC starts after 4 + 2 + 2 + 2 + 4 = 14 bytes, which is
// kLocalSizesAt, and the zip64 block comes last so that its sizes are the header's final 16 bytes.
std::string LocalHeader(const PackageEntry& entry) {
    const bool zip64 = HasZip64LocalHeader(entry);
    const std::string time_stamp = ExtendedTimeStamp(entry.modified);
    // Both sizes of a local zip64 block, filled in once the data is written.
    const std::string zip64_block =
        zip64 ? Fields().U16(kZip64ExtraTag).U16(16).U64(0).U64(0).bytes() : "";
    const std::uint64_t sizes = zip64 ? kZip64Marker : 0;
    // Folders are stored, as other ZIP writers do; files are deflated.
    return Fields()
        .U32(kZipLocalHeaderSignature)
        .U16(zip64 ? kNeededZip64 : kNeededPlain)
        .U16(kZipFlagUtf8)
        .U16(entry.folder ? kMethodStored : kMethodDeflated)
        .U32(DosDateTime(entry.modified))
        .U32(0)
        .U32(sizes)
        .U32(sizes)
        .U16(entry.name.size())
        .U16(time_stamp.size() + zip64_block.size())
        .Bytes(entry.name)
        .Bytes(time_stamp)
        .Bytes(zip64_block)
        .bytes();
}

std::string LocalSizes(const PackageEntry& entry, const EntryData& data) {
    Fields sizes;
    sizes.U32(data.crc);
    if (HasZip64LocalHeader(entry)) {
        sizes.U32(kZip64Marker).U32(kZip64Marker);
    } else {
        sizes.U32(data.compressed).U32(data.uncompressed);
    }
    return sizes.bytes();
}

// The zip64 block puts the uncompressed size first, the reverse of the plain fields.
std::string LocalZip64Sizes(const EntryData& data) {
    return Fields().U64(data.uncompressed).U64(data.compressed).bytes();
}

std::string CentralHeader(const PackageEntry& entry, const EntryData& data, std::uint64_t offset,
                          std::string_view chunk_table_place) {
    // Each value that its plain field cannot hold goes to the zip64 block,
    // in the order of the fields.
    Fields values;
    // Unlike the local block, this one holds only what does not fit: a small file whose local
    // header lies at 5 GiB gets the offset alone, 8 bytes of values.
    for (const std::uint64_t value : {data.uncompressed, data.compressed, offset}) {
        if (value >= kZip64Marker) {
            values.U64(value);
        }
    }
    const std::string zip64_block =
        values.bytes().empty()
            ? ""
            : Fields().U16(kZip64ExtraTag).U16(values.bytes().size()).Bytes(values.bytes()).bytes();
    // A file with a zip64 local header asks for version 4.5 here too, even if its sizes turned out
    // to fit.
    const bool zip64 = HasZip64LocalHeader(entry) || !zip64_block.empty();
    const std::string time_stamp = ExtendedTimeStamp(entry.modified);
    const std::string digest_block =
        entry.folder
            ? ""
            : Fields()
                  .U16(kEntryDigestTag)
                  .U16(kEntryDigestSize)
                  .Bytes(std::string_view(reinterpret_cast<const char*>(data.sha256.data()),
                                          data.sha256.size()))
                  .bytes();
    return Fields()
        .U32(kZipCentralHeaderSignature)
        .U16(kMadeByUnix)
        .U16(zip64 ? kNeededZip64 : kNeededPlain)
        .U16(kZipFlagUtf8)
        .U16(entry.folder ? kMethodStored : kMethodDeflated)
        .U32(DosDateTime(entry.modified))
        .U32(data.crc)
        .U32(Plain(data.compressed))
        .U32(Plain(data.uncompressed))
        .U16(entry.name.size())
        .U16(time_stamp.size() + zip64_block.size() + digest_block.size() +
             chunk_table_place.size())
        .U16(0)                  // comment
        .U16(0)                  // disk
        .U16(data.text ? 1 : 0)  // internal attributes
        .U32(ExternalAttributes(entry))
        .U32(Plain(offset))
        .Bytes(entry.name)
        .Bytes(time_stamp)
        .Bytes(zip64_block)
        .Bytes(digest_block)
        .Bytes(chunk_table_place)
        .bytes();
}

std::string EndRecords(std::uint64_t count, std::uint64_t start, std::uint64_t size) {
    Fields end;
    // A count of 65535 already needs the zip64 record, as that number in the plain field is the
    // marker itself.
    if (count >= kMostPlainEntries || size >= kZip64Marker || start >= kZip64Marker) {
        // The zip64 end record has to follow the directory directly: a directory at 5000 with 300
        // bytes puts it at 5300, the position that the locator gives. Its size field leaves out
        // the signature and itself, hence the 12.
        const std::uint64_t zip64_end = start + size;
        end.U32(kZip64EndSignature)
            .U64(kZip64EndSize - 12)
            .U16(kMadeByUnix)
            .U16(kNeededZip64)
            .U32(0)
            .U32(0)
            .U64(count)
            .U64(count)
            .U64(size)
            .U64(start)
            .U32(kZip64LocatorSignature)
            .U32(0)
            .U64(zip64_end)
            .U32(1);
    }
    end.U32(kZipEndSignature)
        .U16(0)
        .U16(0)
        .U16(std::min(count, kMostPlainEntries))
        .U16(std::min(count, kMostPlainEntries))
        .U32(Plain(size))
        .U32(Plain(start))
        .U16(0);
    return end.bytes();
}

}  // namespace pack
