#pragma once
// Decoding one entry's stored data (stored or deflated) into a file: checked
// against the size and CRC (or hashed for whoever checks the SHA-256), and,
// for a large entry, noting now and then a point from which a later decoding
// can take it up again.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "archive/ZipEntry.h"
#include "base/Digest.h"
#include "base/Error.h"
#include "platform/filesystem.h"

// Stored bytes are read, and decoded bytes written, in chunks of this size:
// smaller ones make each chunk's decoder call and system calls cost more than
// the decoding itself.
inline constexpr std::size_t kZipChunkSize = 256 * 1024;
inline constexpr unsigned kMethodStored = 0;
inline constexpr unsigned kMethodDeflated = 8;

// Where the stored bytes of an entry come from, in order.
class StoredData {
public:
    // Up to `size` of the next bytes; 0 when there are none, -1 on failure.
    virtual std::int64_t Read(char* buffer, std::size_t size) = 0;

protected:
    ~StoredData() = default;
};

// Where a decoding stands at a point from which it can be taken up again:
// `in` stored bytes gave `out` decoded ones. Deflated data may end a block in
// the middle of a byte: the next block then begins with the `bits` high bits
// of `byte`, the last stored byte taken.
struct DecodePoint {
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    unsigned bits = 0;
    unsigned char byte = 0;
};

// What a decoding does besides writing the data.
struct DecodeOptions {
    // Hashes the decoded data: whoever asked for the digest checks it, and it
    // says more than the CRC.
    Sha256* digest = nullptr;
    // Checks the decoded data against the entry's CRC. A decoding taken up
    // again cannot (the CRC of what came before is not kept), and one whose
    // digest is checked need not.
    bool checkCrc = true;
    // Takes up a decoding that stopped at `resume`: the data begins
    // `resume->in` bytes into the entry's, the output has its `resume->out`
    // bytes already, `window` holds the last of them (32 KiB, or all when
    // fewer), and `digest` has hashed them.
    const DecodePoint* resume = nullptr;
    std::span<const unsigned char> window;
    // Called with a point about every `interval` stored bytes, once
    // everything decoded before it has been written.
    std::function<void(const DecodePoint&)> onPoint;
    std::uint64_t interval = 0;
};

// The deflated data that the window of a resumed decoding needs at most.
inline constexpr std::size_t kDeflateWindow = 32 * 1024;

// Decodes the data of `entry` from `data` into `out`, and checks it against
// the size (and the CRC, unless told otherwise) that the archive gives.
// `buffer` serves every entry a thread decodes. False, with the reason in
// *error: Malformed for data that is not what the headers say, Mismatch for
// data of another CRC, Unreadable or Unwritable when the data stops coming
// or cannot be written, Stopped when `stop` was set.
bool DecodeEntry(StoredData& data, const ZipEntryInfo& entry, std::vector<char>& buffer,
                 platform::File& out, const std::atomic<bool>& stop, const DecodeOptions& options,
                 Error* error);
