#pragma once
// What the archive extractor and the package stream share: decoding an
// entry's stored data into a file, and finding the place of its file.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/filesystem.h"
#include "transfer/ZipExtractor.h"

// Stored bytes are read, and decoded bytes written, in chunks of this size:
// smaller ones make each chunk's decoder call and system calls cost more than
// the decoding itself.
inline constexpr std::size_t kZipChunkSize = 256 * 1024;
inline constexpr unsigned kMethodStored = 0;
inline constexpr unsigned kMethodDeflated = 8;

// Results of the steps of an extraction.
enum ZipResult : int {
    kZipOk = 0,
    kZipFailed,      // a file could not be read or written, memory ran out, or it stopped
    kZipBadArchive,  // the archive, or an entry's data, is not what its headers say
    kZipCrcError,    // decoded data that does not match its checksum
    kZipBadName,     // a name that the system cannot hold
};

// Creates the base folder when missing, then each missing folder of
// `folders` (in the system's form) below it, outermost first. Every level
// below the base must be a folder of its own: a symbolic link there could
// lead out of the base.
bool MakeFolders(const std::wstring& base, const std::wstring& folders);

// Makes the folders of the entry `name` (after CleanEntryName) below `base`,
// which ends with a separator; *path is then where its file goes, or empty
// when the entry names folders only. `made`, when given, holds the folders
// of the last entry that one caller placed below `base`: the entries of one
// folder, which mostly come one after the other, look at its levels once.
ZipResult PlaceEntry(const std::wstring& base, const std::wstring& name, bool folder,
                     std::wstring* path, std::optional<std::wstring>* made = nullptr);

// The stored name as text; none when its bytes are not UTF-8, since any
// guess could give two entries one name.
std::optional<std::wstring> DecodeName(const std::string& stored);

// Where the stored bytes of an entry come from, in order.
class StoredData {
public:
    // Up to `size` of the next bytes; 0 when there are none, -1 on failure.
    virtual std::int64_t Read(char* buffer, std::size_t size) = 0;

protected:
    ~StoredData() = default;
};

// Decodes the data of `entry` from `data` into `out`, and checks it against
// the size and checksum that the archive gives. `buffer` serves every entry
// a thread decodes.
ZipResult DecodeEntry(StoredData& data, const ZipEntryInfo& entry, std::vector<char>& buffer,
                      platform::File& out, const std::atomic<bool>& stop);
