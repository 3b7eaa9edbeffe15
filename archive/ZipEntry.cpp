#include "archive/ZipEntry.h"

#include <ctime>
#include <string_view>

#include "archive/ZipDecoder.h"
#include "archive/ZipReader.h"
#include "platform/encoding.h"
#include "platform/local_time.h"

namespace {

constexpr unsigned kExtendedTimeTag = 0x5455;  // "UT"
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600LL;
constexpr std::int64_t kUnitsPerSecond = 10000000;

// Parts of the external attributes of an entry made on a Unix host.
constexpr unsigned kHostUnix = 3;
constexpr std::uint32_t kUnixDirectoryBit = 0x40000000;
constexpr std::uint32_t kUnixOwnerWriteBit = 0x00800000;
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixTypeLink = 0120000;

constexpr unsigned kDefaultPermissions = 0644;
constexpr unsigned kReadOnlyPermissions = 0444;

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Hosts whose external attributes are the DOS attribute byte.
bool HasDosAttributes(unsigned host) {
    return host == 0 || host == 7 || host == 11 || host == 14;
}

std::uint32_t Attributes(unsigned host, std::uint32_t external) {
    if (HasDosAttributes(host)) {
        return external & (kAttributeReadOnly | kAttributeHidden | kAttributeSystem |
                           kAttributeDirectory | kAttributeArchive);
    }
    std::uint32_t attributes = kAttributeArchive;
    if (external & kUnixDirectoryBit) {
        attributes |= kAttributeDirectory;
    }
    if (!(external & kUnixOwnerWriteBit)) {
        attributes |= kAttributeReadOnly;
    }
    return attributes;
}

unsigned Permissions(unsigned host, std::uint32_t external, std::uint32_t attributes) {
    const std::uint32_t mode = external >> 16;
    // Without setuid, setgid and sticky. A symbolic link's own bits mean
    // nothing (it is written as a plain file), and an entry without any bits
    // carries no mode at all.
    const unsigned bits = mode & 0777;
    if (host == kHostUnix && bits != 0 && (mode & kUnixTypeMask) != kUnixTypeLink) {
        return bits;
    }
    return (attributes & kAttributeReadOnly) ? kReadOnlyPermissions : kDefaultPermissions;
}

std::int64_t FromUnixSeconds(std::int64_t seconds) {
    return (seconds + kSecondsFrom1601To1970) * kUnitsPerSecond;
}

// A DOS date and time (local time) as a UTC time stamp.
std::int64_t FromDosTime(std::uint32_t dosDateTime) {
    const std::uint32_t date = dosDateTime >> 16;
    const std::uint32_t time = dosDateTime & 0xFFFF;
    std::tm local{};
    local.tm_year = static_cast<int>(80 + (date >> 9));
    local.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
    local.tm_mday = static_cast<int>(date & 0x1F);
    local.tm_hour = static_cast<int>(time >> 11);
    local.tm_min = static_cast<int>((time >> 5) & 0x3F);
    local.tm_sec = static_cast<int>(2 * (time & 0x1F));
    local.tm_isdst = -1;
    return FromUnixSeconds(platform::LocalTimeToUnix(local));
}

}  // namespace

bool DescribeDirectoryEntry(const ZipDirectoryEntry& header, std::int32_t index,
                            ZipEntryInfo* entry, Error* error) {
    *entry = ZipEntryInfo{};
    entry->index = index;
    // Names are UTF-8, whatever the entry's flags say.
    const std::optional<std::wstring> name = DecodeName(header.name);
    if (!name) {
        return Fail(error, Error::Kind::BadName, "its name is not UTF-8");
    }
    entry->name = CleanEntryName(*name);
    const unsigned host = header.versionMadeBy >> 8;
    entry->attributes = Attributes(host, header.externalAttributes);
    entry->permissions = Permissions(host, header.externalAttributes, entry->attributes);
    entry->modificationTime = FromDosTime(header.dosDateTime);
    entry->accessTime = entry->modificationTime;
    entry->creationTime = entry->modificationTime;
    entry->compressedSize = header.compressedSize;
    entry->uncompressedSize = header.uncompressedSize;
    entry->method = header.method;
    entry->crc = header.crc;
    entry->sha256 = EntryDigest(header);
    entry->localHeaderOffset = header.localHeaderOffset;

    // No password is ever given, so an encrypted entry cannot be decoded.
    if (header.flags & kZipFlagEncrypted) {
        return Fail(error, Error::Kind::Malformed, "it is encrypted");
    }
    if (entry->method != kMethodStored && entry->method != kMethodDeflated) {
        return Fail(error, Error::Kind::Malformed,
                    "it is compressed with method " + std::to_string(entry->method) +
                        ", neither stored nor deflated");
    }
    return true;
}

std::optional<std::wstring> DecodeName(const std::string& stored) {
    std::wstring name = platform::FromUtf8(stored);
    if (platform::ToUtf8(name) != stored) {
        return std::nullopt;
    }
    return name;
}

void ApplyExtendedTimes(std::span<const unsigned char> extra, ZipEntryInfo& entry) {
    const auto block = FindExtraBlock(extra, kExtendedTimeTag);
    if (!block || block->empty()) {
        return;
    }
    const unsigned flags = block->front();
    std::int64_t* const slots[] = {&entry.modificationTime, &entry.accessTime, &entry.creationTime};
    std::size_t at = 1;
    for (unsigned bit = 0; bit < 3; ++bit) {
        if (!(flags & (1u << bit))) {
            continue;
        }
        if (at + 4 > block->size()) {
            break;
        }
        const auto seconds = static_cast<std::int32_t>(ReadLittleEndian(&(*block)[at], 4));
        *slots[bit] = FromUnixSeconds(seconds);
        at += 4;
    }
}

std::wstring CleanEntryName(std::wstring name) {
    for (;;) {
        const std::wstring before = name;
        if (name.size() >= 2 && name[1] == L':') {
            name.erase(0, 2);
        }
        if (!name.empty() && IsSeparator(name[0])) {
            name.erase(0, 1);
        }
        if (name.size() >= 3 && name[0] == L'.' && name[1] == L'.' && IsSeparator(name[2])) {
            name.erase(0, 3);
        }
        for (const std::wstring_view parent : {L"\\..\\", L"\\../", L"/../", L"/..\\"}) {
            const auto at = name.find(parent);
            if (at != std::wstring::npos) {
                name.erase(0, at + parent.size());
                break;
            }
        }
        if (name == before) {
            return name;
        }
    }
}
