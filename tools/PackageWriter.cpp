#include "tools/PackageWriter.h"

#include <minizip/zip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "platform/encoding.h"
#include "tools/PackFiles.h"
#include "transfer/PortableName.h"

namespace fs = std::filesystem;

namespace pack {

namespace {

constexpr unsigned kUnixFile = 0100000;
constexpr unsigned kUnixFolder = 0040000;
constexpr unsigned kDosReadOnly = 0x01;
constexpr unsigned kDosFolder = 0x10;
constexpr uLong kMadeByUnix = (3 << 8) | 45;  // host 3 (Unix), format version 4.5
constexpr uLong kUtf8Names = 1 << 11;
// Deflate can grow incompressible data a little; from here on an entry may
// reach the 4 GiB limit of the plain format.
constexpr std::uintmax_t kZip64From = 0xFF000000;

struct Entry {
    std::string name;  // UTF-8, '/' between folders, a final '/' for a folder
    fs::path source;
    bool folder = false;
    unsigned mode = 0;          // permission bits
    std::int64_t modified = 0;  // seconds since 1970-01-01 UTC
    std::uintmax_t size = 0;
};

struct ZipCloser {
    void operator()(zipFile zip) const { zipClose(zip, nullptr); }
};
using ZipHandle = std::unique_ptr<void, ZipCloser>;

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
uLong DosDateTime(std::int64_t seconds_since_1970) {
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
    return (static_cast<uLong>(dos_date) << 16) | static_cast<uLong>(dos_time);
}

// The "UT" extra field with the modification time alone (the same in the
// local and the central header).
std::vector<unsigned char> ExtendedTimeStamp(std::int64_t modified) {
    const auto t = static_cast<std::uint32_t>(modified);
    return {0x55,
            0x54,
            5,
            0,
            1,
            static_cast<unsigned char>(t),
            static_cast<unsigned char>(t >> 8),
            static_cast<unsigned char>(t >> 16),
            static_cast<unsigned char>(t >> 24)};
}

bool WriteEntry(zipFile zip, const Entry& entry, std::string* error) {
    zip_fileinfo info{};
    info.dosDate = DosDateTime(entry.modified);
    info.external_fa =
        (static_cast<uLong>((entry.folder ? kUnixFolder : kUnixFile) | entry.mode) << 16) |
        (entry.folder ? kDosFolder : 0) | ((entry.mode & 0222) ? 0 : kDosReadOnly);
    const std::vector<unsigned char> extra = ExtendedTimeStamp(entry.modified);
    const auto extra_size = static_cast<uInt>(extra.size());
    // Folders are stored, as other ZIP writers do; files are deflated.
    const int method = entry.folder ? 0 : Z_DEFLATED;
    const int level = entry.folder ? 0 : Z_DEFAULT_COMPRESSION;
    const std::string failure = "cannot write the package entry of " + Quoted(entry.source);
    if (zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, extra.data(), extra_size,
                                extra.data(), extra_size, nullptr, method, level, 0, -MAX_WBITS,
                                DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix,
                                kUtf8Names, entry.size >= kZip64From ? 1 : 0) != ZIP_OK) {
        *error = failure;
        return false;
    }
    const bool written =
        entry.folder ||
        ReadInChunks(
            entry.source,
            [zip, &failure, error](std::string_view chunk) {
                if (zipWriteInFileInZip(zip, chunk.data(), static_cast<unsigned>(chunk.size())) ==
                    ZIP_OK) {
                    return true;
                }
                *error = failure;
                return false;
            },
            error);
    if (zipCloseFileInZip(zip) != ZIP_OK && written) {
        *error = failure;
        return false;
    }
    return written;
}

}  // namespace

std::optional<std::uint64_t> WritePackage(const fs::path& folder, const fs::path& target,
                                          std::string* error) {
    std::vector<Entry> entries;
    if (!ListEntries(folder, "", &entries, error)) {
        return std::nullopt;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    ZipHandle zip(zipOpen64(target.string().c_str(), APPEND_STATUS_CREATE));
    if (!zip) {
        *error = "cannot create the package " + Quoted(target);
        return std::nullopt;
    }
    std::uint64_t unpacked = 0;
    for (const Entry& entry : entries) {
        if (!WriteEntry(zip.get(), entry, error)) {
            return std::nullopt;
        }
        unpacked += entry.size;
    }
    if (zipClose(zip.release(), nullptr) != ZIP_OK) {
        *error = "cannot write the package " + Quoted(target);
        return std::nullopt;
    }
    return unpacked;
}

}  // namespace pack
