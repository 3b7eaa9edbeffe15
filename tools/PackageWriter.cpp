#include "tools/PackageWriter.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include "platform/encoding.h"
#include "tools/PackFiles.h"
#include "transfer/PortableName.h"
#include "transfer/ZipReader.h"

namespace fs = std::filesystem;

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
// Deflate can grow incompressible data a little; from here on a file's local
// header keeps room for zip64 sizes, which it may need.
constexpr std::uintmax_t kZip64From = 0xFF000000;
// The end record's count of entries has 16 bits.
constexpr std::uint64_t kMostPlainEntries = 0xFFFF;
constexpr std::size_t kDeflateChunk = 256 * 1024;

struct Entry {
    std::string name;  // UTF-8, '/' between folders, a final '/' for a folder
    fs::path source;
    bool folder = false;
    unsigned mode = 0;          // permission bits
    std::int64_t modified = 0;  // seconds since 1970-01-01 UTC
    std::uintmax_t size = 0;
};

// What the directory says of an entry once it is written.
struct Written {
    const Entry* entry = nullptr;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t offset = 0;  // of the local header
    bool zip64_local = false;  // its local header has zip64 sizes
    bool text = false;         // as deflate judged the data
    Sha256Digest sha256{};     // of the file's data
};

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
    return std::min<std::uint64_t>(value, kZip64Marker);
}

// Adds the entries below `folder`, whose names start with `prefix`.
bool ListEntries(const fs::path& folder, const std::string& prefix, std::vector<Entry>* entries,
                 std::string* error) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        Entry entry;
        entry.source = it->path();
        const std::string narrow_name = prefix + entry.source.filename().string();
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
        entry.mode = static_cast<unsigned>(status.permissions() & fs::perms::mask) & 0777;
        const auto modified = fs::last_write_time(entry.source, ec);
        if (!entry.folder && !ec) {
            entry.size = it->file_size(ec);
        }
        if (ec) {
            break;
        }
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
    const auto dos_time =
        (time.hours().count() << 11) | (time.minutes().count() << 5) | (time.seconds().count() / 2);
    return (static_cast<std::uint32_t>(dos_date) << 16) | static_cast<std::uint32_t>(dos_time);
}

// The "UT" extra field with the modification time alone (the same in the
// local and the central header).
std::string ExtendedTimeStamp(std::int64_t modified) {
    return Fields()
        .Bytes("UT")
        .U16(5)
        .Bytes("\1")
        .U32(static_cast<std::uint64_t>(modified))
        .bytes();
}

std::uint32_t ExternalAttributes(const Entry& entry) {
    return (((entry.folder ? kUnixFolder : kUnixFile) | entry.mode) << 16) |
           (entry.folder ? kDosFolder : 0) | ((entry.mode & 0222) ? 0 : kDosReadOnly);
}

// A package on its way to the disk; each entry's local header gets its CRC
// and sizes once its data is written.
class PackageOut {
public:
    explicit PackageOut(const fs::path& target)
        : out_(target, std::ios::binary | std::ios::trunc), quoted_target_(Quoted(target)) {}

    bool IsOpen() const { return out_.is_open(); }
    bool Add(const Entry& entry, std::string* error);
    // Writes the directory and the end records; the directory's SHA-256 and
    // size, or none with the reason in *error.
    std::optional<FileDigest> Finish(std::string* error);

private:
    bool Write(std::string_view bytes);
    // Deflates the file's bytes into the package; false with the reason in
    // *error.
    bool WriteData(const Entry& entry, Written* written, std::string* error);
    std::string CentralHeader(const Written& written) const;

    std::ofstream out_;
    std::string quoted_target_;
    std::uint64_t position_ = 0;
    std::vector<Written> written_;
};

bool PackageOut::Write(std::string_view bytes) {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    position_ += bytes.size();
    return out_.good();
}

bool PackageOut::Add(const Entry& entry, std::string* error) {
    Written written;
    written.entry = &entry;
    written.offset = position_;
    written.zip64_local = !entry.folder && entry.size >= kZip64From;
    const std::string time_stamp = ExtendedTimeStamp(entry.modified);
    // Both sizes of a local zip64 block, filled in below.
    const std::string zip64_block =
        written.zip64_local ? Fields().U16(kZip64ExtraTag).U16(16).U64(0).U64(0).bytes() : "";
    const std::uint64_t sizes = written.zip64_local ? kZip64Marker : 0;
    // Folders are stored, as other ZIP writers do; files are deflated.
    const std::string local = Fields()
                                  .U32(kZipLocalHeaderSignature)
                                  .U16(written.zip64_local ? kNeededZip64 : kNeededPlain)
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
    const std::string failure = "cannot write the package entry of " + Quoted(entry.source);
    if (!Write(local)) {
        *error = failure;
        return false;
    }
    if (!entry.folder && !WriteData(entry, &written, error)) {
        return false;
    }
    if (!written.zip64_local &&
        (written.compressed >= kZip64Marker || written.uncompressed >= kZip64Marker)) {
        *error = Quoted(entry.source) + " grew past 4 GiB while it was packed";
        return false;
    }
    // The CRC and the sizes go back into the local header.
    Fields sizes_now;
    sizes_now.U32(written.crc);
    if (written.zip64_local) {
        sizes_now.U32(kZip64Marker).U32(kZip64Marker);
    } else {
        sizes_now.U32(written.compressed).U32(written.uncompressed);
    }
    out_.seekp(static_cast<std::streamoff>(written.offset + 14));
    out_.write(sizes_now.bytes().data(), static_cast<std::streamsize>(sizes_now.bytes().size()));
    if (written.zip64_local) {
        const std::string zip64_sizes =
            Fields().U64(written.uncompressed).U64(written.compressed).bytes();
        out_.seekp(static_cast<std::streamoff>(written.offset + local.size() - 16));
        out_.write(zip64_sizes.data(), static_cast<std::streamsize>(zip64_sizes.size()));
    }
    out_.seekp(static_cast<std::streamoff>(position_));
    if (!out_.good()) {
        *error = failure;
        return false;
    }
    written_.push_back(written);
    return true;
}

bool PackageOut::WriteData(const Entry& entry, Written* written, std::string* error) {
    const std::string failure = "cannot write the package entry of " + Quoted(entry.source);
    z_stream stream{};
    constexpr int kMemoryLevel = 8;  // zlib's default
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        *error = failure;
        return false;
    }
    const std::unique_ptr<z_stream, int (*)(z_stream*)> deflating(&stream, deflateEnd);
    std::vector<char> output(kDeflateChunk);
    uLong crc = crc32_z(0, nullptr, 0);
    Sha256 sha256;
    const std::uint64_t start = position_;
    // Deflates what `stream` holds, until `flush` is done with it.
    const auto drain = [&](int flush) {
        int status = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(output.data());
            stream.avail_out = static_cast<uInt>(output.size());
            status = deflate(&stream, flush);
            if (status == Z_STREAM_ERROR ||
                !Write(std::string_view(output.data(), output.size() - stream.avail_out))) {
                *error = failure;
                return false;
            }
        } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        return true;
    };
    const bool read = ReadInChunks(
        entry.source,
        [&](std::string_view chunk) {
            crc = crc32_z(crc, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size());
            sha256.Update(chunk);
            written->uncompressed += chunk.size();
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
            stream.avail_in = static_cast<uInt>(chunk.size());
            return drain(Z_NO_FLUSH);
        },
        error);
    if (!read || !drain(Z_FINISH)) {
        return false;
    }
    written->crc = static_cast<std::uint32_t>(crc);
    written->sha256 = sha256.Finish();
    written->compressed = position_ - start;
    written->text = stream.data_type == Z_TEXT;
    return true;
}

std::string PackageOut::CentralHeader(const Written& written) const {
    const Entry& entry = *written.entry;
    // Each value that its plain field cannot hold goes to the zip64 block,
    // in the order of the fields.
    Fields values;
    for (const std::uint64_t value : {written.uncompressed, written.compressed, written.offset}) {
        if (value >= kZip64Marker) {
            values.U64(value);
        }
    }
    const std::string zip64_block =
        values.bytes().empty()
            ? ""
            : Fields().U16(kZip64ExtraTag).U16(values.bytes().size()).Bytes(values.bytes()).bytes();
    const bool zip64 = written.zip64_local || !zip64_block.empty();
    const std::string time_stamp = ExtendedTimeStamp(entry.modified);
    const std::string digest_block =
        entry.folder
            ? ""
            : Fields()
                  .U16(kEntryDigestTag)
                  .U16(kEntryDigestSize)
                  .Bytes(std::string_view(reinterpret_cast<const char*>(written.sha256.data()),
                                          written.sha256.size()))
                  .bytes();
    return Fields()
        .U32(kZipCentralHeaderSignature)
        .U16(kMadeByUnix)
        .U16(zip64 ? kNeededZip64 : kNeededPlain)
        .U16(kZipFlagUtf8)
        .U16(entry.folder ? kMethodStored : kMethodDeflated)
        .U32(DosDateTime(entry.modified))
        .U32(written.crc)
        .U32(Plain(written.compressed))
        .U32(Plain(written.uncompressed))
        .U16(entry.name.size())
        .U16(time_stamp.size() + zip64_block.size() + digest_block.size())
        .U16(0)                     // comment
        .U16(0)                     // disk
        .U16(written.text ? 1 : 0)  // internal attributes
        .U32(ExternalAttributes(entry))
        .U32(Plain(written.offset))
        .Bytes(entry.name)
        .Bytes(time_stamp)
        .Bytes(zip64_block)
        .Bytes(digest_block)
        .bytes();
}

std::optional<FileDigest> PackageOut::Finish(std::string* error) {
    const std::uint64_t start = position_;
    Sha256 directory;
    for (const Written& written : written_) {
        const std::string header = CentralHeader(written);
        directory.Update(header);
        if (!Write(header)) {
            *error = "cannot write the package " + quoted_target_;
            return std::nullopt;
        }
    }
    const std::uint64_t size = position_ - start;
    const std::uint64_t count = written_.size();
    Fields end;
    if (count >= kMostPlainEntries || size >= kZip64Marker || start >= kZip64Marker) {
        const std::uint64_t zip64_end = position_;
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
    const bool ended = Write(end.bytes());
    out_.close();
    if (!ended || out_.fail()) {
        *error = "cannot write the package " + quoted_target_;
        return std::nullopt;
    }
    return FileDigest{directory.Finish(), size};
}

}  // namespace

std::optional<PackageSummary> WritePackage(const fs::path& folder, const fs::path& target,
                                           std::string* error) {
    std::vector<Entry> entries;
    if (!ListEntries(folder, "", &entries, error)) {
        return std::nullopt;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    PackageOut package(target);
    if (!package.IsOpen()) {
        *error = "cannot create the package " + Quoted(target);
        return std::nullopt;
    }
    std::uint64_t unpacked = 0;
    for (const Entry& entry : entries) {
        if (!package.Add(entry, error)) {
            return std::nullopt;
        }
        unpacked += entry.size;
    }
    const std::optional<FileDigest> directory = package.Finish(error);
    if (!directory) {
        return std::nullopt;
    }
    return PackageSummary{unpacked, *directory};
}

}  // namespace pack
