#pragma once
// Where what a package's unpacking decodes waits until it is confirmed
// (install/Verification.h), and how much of it may wait there: a staging
// folder of the package's own in the game folder, and the files decoded
// into it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/ZipDecoder.h"
#include "archive/ZipEntry.h"
#include "base/Digest.h"
#include "platform/filesystem.h"

// A folder in the game folder that holds what a package's unpacking decodes
// until it is confirmed; it goes, with whatever it still holds, when the
// object goes away.
class StagingFolder {
public:
    // Made at once in `folder`; Made() says whether that worked.
    explicit StagingFolder(const std::wstring& folder);
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    bool Made() const { return !m_strPath.empty(); }
    // A new file for one entry's data; its path goes into *path. Any thread.
    std::unique_ptr<platform::File> NewFile(std::wstring* path);

private:
    std::wstring m_strPath;
    std::atomic<std::uint64_t> m_nNext{0};
};

// How much a package's unpacking may stage before the package is verified: no
// more than its manifest says that it unpacks to, and never so much that the
// drive of the game folder keeps less than the room the program always
// leaves free.
class StagingAllowance {
public:
    StagingAllowance(std::wstring folder, std::optional<std::uint64_t> unpacked)
        : m_strFolder(std::move(folder)), m_unpacked(unpacked) {}

    // Whether `bytes` more may be staged, while entries still being decoded
    // may write up to `pending` bytes; counts them when so.
    bool Take(std::uint64_t bytes, std::uint64_t pending);

private:
    const std::wstring m_strFolder;
    const std::optional<std::uint64_t> m_unpacked;
    std::uint64_t m_nTaken = 0;
};

// What a staged file's data is checked by as it is decoded.
enum class DataCheck {
    Crc,     // the entry's CRC-32
    Sha256,  // the SHA-256 is computed, for whoever knows the digest it must have
    Both,    // both, where which of them counts is known only once the directory is
};

// A file that one entry's data was decoded into, in a staging folder, and the
// data it was decoded from: the entry's local header, how its data is stored,
// and the size and CRC that the decoding checked.
struct StagedFile {
    std::wstring path;
    std::uint64_t localHeaderOffset = 0;
    unsigned method = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint32_t crc = 0;
    // The SHA-256 of the decoded data, when the decoding hashed it.
    std::optional<Sha256Digest> sha256;
    // Whether the decoding checked the data against `crc`.
    bool crcChecked = false;
};

// Decodes the data of `entry` from `data` into a new file of `staging` and
// starts it on its way to the disk; the staged file, or none when the data
// is not what the entry says (nothing of it is left then, and the reason is
// in *error). The staged file carries the SHA-256 of its data when `check`
// computes one.
std::optional<StagedFile> StageEntry(StagingFolder& staging, const ZipEntryInfo& entry,
                                     StoredData& data, std::vector<char>& buffer,
                                     const std::atomic<bool>& stop, DataCheck check,
                                     Error* error = nullptr);
