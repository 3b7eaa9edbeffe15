#include "transfer/ZipData.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "platform/encoding.h"

static_assert(kMethodDeflated == Z_DEFLATED);

namespace {

// What inflate's data_type says after a call: the bits of the last byte taken
// that it has not used, whether it is in the stream's last block (or past
// it), and whether it stopped at the end of a block.
constexpr int kUnusedBits = 7;
constexpr int kInLastBlock = 64;
constexpr int kAtBlockEnd = 128;

}  // namespace

std::optional<std::wstring> DecodeName(const std::string& stored) {
    std::wstring name = platform::FromUtf8(stored);
    if (platform::ToUtf8(name) != stored) {
        return std::nullopt;
    }
    return name;
}

ZipResult DecodeEntry(StoredData& data, const ZipEntryInfo& entry, std::vector<char>& buffer,
                      platform::File& out, const std::atomic<bool>& stop,
                      const DecodeOptions& options) {
    const DecodePoint start = options.resume ? *options.resume : DecodePoint{};
    if (options.resume && options.checkCrc) {
        return kZipFailed;
    }
    if (start.in > entry.compressedSize || start.out > entry.uncompressedSize) {
        return kZipBadArchive;
    }
    char* const input = buffer.data();
    char* const output = buffer.data() + kZipChunkSize;
    uLong crc = crc32_z(0, nullptr, 0);
    std::uint64_t decoded = start.out;
    const auto emit = [&](const char* data, std::size_t size) {
        // More than the archive announced is not what was packed, however
        // much more would follow.
        if (size > entry.uncompressedSize - decoded) {
            return false;
        }
        if (options.digest) {
            options.digest->Update(std::string_view(data, size));
        }
        if (options.checkCrc) {
            crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data), size);
        }
        decoded += size;
        return out.Write(data, size);
    };
    std::uint64_t nextPoint =
        options.onPoint ? start.in + options.interval : std::numeric_limits<std::uint64_t>::max();
    const bool deflated = entry.method == kMethodDeflated;
    z_stream stream{};
    if (deflated && inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        return kZipFailed;
    }
    const std::unique_ptr<z_stream, int (*)(z_stream*)> inflating(deflated ? &stream : nullptr,
                                                                  inflateEnd);
    if (deflated && options.resume) {
        const bool primed =
            (start.bits == 0 || inflatePrime(&stream, static_cast<int>(start.bits),
                                             start.byte >> (8 - start.bits)) == Z_OK) &&
            (options.window.empty() ||
             inflateSetDictionary(&stream, options.window.data(),
                                  static_cast<uInt>(options.window.size())) == Z_OK);
        if (!primed) {
            return kZipFailed;
        }
    }
    int status = Z_OK;
    std::uint64_t taken = start.in;   // stored bytes read so far
    unsigned char last = start.byte;  // the last of them
    for (std::uint64_t left = entry.compressedSize - start.in;
         left > 0 && status != Z_STREAM_END;) {
        if (stop.load(std::memory_order_relaxed)) {
            return kZipFailed;
        }
        // Stored data is read no further than the next point: each point
        // then lies exactly one interval after the last.
        const std::uint64_t want = std::min<std::uint64_t>(
            {left, kZipChunkSize,
             deflated || taken >= nextPoint ? kZipChunkSize : nextPoint - taken});
        const std::int64_t n = data.Read(input, static_cast<std::size_t>(want));
        // The archive ends before the data does.
        if (n <= 0) {
            return kZipFailed;
        }
        const auto size = static_cast<std::size_t>(n);
        left -= size;
        if (!deflated) {
            if (!emit(input, size)) {
                return kZipBadArchive;
            }
            taken += size;
            if (taken >= nextPoint) {
                options.onPoint(DecodePoint{taken, decoded, 0, 0});
                nextPoint = taken + options.interval;
            }
            continue;
        }
        stream.next_in = reinterpret_cast<Bytef*>(input);
        stream.avail_in = static_cast<uInt>(size);
        do {
            // Only the end of a block is a point to take the decoding up
            // again at, and not that of the last block, after which the
            // stream ends. Until a point falls due, inflate sees no input
            // past it: the point is then noted at the first block's end after
            // it, however large the pieces of data, and a kill loses no more.
            const std::uint64_t at = taken + (size - stream.avail_in);
            const bool due = at >= nextPoint && !(stream.data_type & kInLastBlock);
            const uInt held = at < nextPoint && nextPoint - at < stream.avail_in
                                  ? stream.avail_in - static_cast<uInt>(nextPoint - at)
                                  : 0;
            stream.avail_in -= held;
            stream.next_out = reinterpret_cast<Bytef*>(output);
            stream.avail_out = static_cast<uInt>(kZipChunkSize);
            status = inflate(&stream, due ? Z_BLOCK : Z_NO_FLUSH);
            stream.avail_in += held;
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                return kZipBadArchive;
            }
            const std::size_t produced = kZipChunkSize - stream.avail_out;
            if (produced > 0 && !emit(output, produced)) {
                return kZipBadArchive;
            }
            const bool blockEnd = (stream.data_type & kAtBlockEnd) != 0;
            const bool lastBlock = (stream.data_type & kInLastBlock) != 0;
            if (due && blockEnd && !lastBlock) {
                const auto bits = static_cast<unsigned>(stream.data_type & kUnusedBits);
                const std::size_t used = size - stream.avail_in;
                const auto byte = used > 0 ? static_cast<unsigned char>(input[used - 1]) : last;
                options.onPoint(DecodePoint{taken + used, decoded, bits, byte});
                nextPoint = taken + used + options.interval;
            }
            // A block's end may leave input to go on with; after the last
            // block, only the stream's end is left to come.
        } while (status != Z_STREAM_END && (stream.avail_out == 0 || stream.avail_in > 0 ||
                                            (stream.data_type & (kAtBlockEnd | kInLastBlock)) ==
                                                (kAtBlockEnd | kInLastBlock)));
        taken += size;
        last = static_cast<unsigned char>(input[size - 1]);
    }
    // Deflated data that stops before its end, data that ends before its
    // announced size, and data that does not match its checksum are not what
    // was packed. An empty entry may store no bytes at all.
    const bool cut = deflated && status != Z_STREAM_END && entry.compressedSize > 0;
    if (cut || decoded != entry.uncompressedSize) {
        return kZipBadArchive;
    }
    return !options.checkCrc || crc == entry.crc ? kZipOk : kZipCrcError;
}

std::optional<StagedFile> StageEntry(StagingFolder& staging, const ZipEntryInfo& entry,
                                     StoredData& data, std::vector<char>& buffer,
                                     const std::atomic<bool>& stop, DataCheck check) {
    StagedFile staged{{},
                      entry.localHeaderOffset,
                      entry.method,
                      entry.compressedSize,
                      entry.uncompressedSize,
                      entry.crc,
                      std::nullopt,
                      check != DataCheck::Sha256};
    auto file = staging.NewFile(&staged.path);
    if (!file) {
        return std::nullopt;
    }
    if (buffer.empty()) {
        buffer.resize(2 * kZipChunkSize);
    }
    std::optional<Sha256> digest;
    DecodeOptions options;
    if (check != DataCheck::Crc) {
        options.digest = &digest.emplace();
    }
    options.checkCrc = staged.crcChecked;
    const bool decoded = DecodeEntry(data, entry, buffer, *file, stop, options) == kZipOk;
    if (decoded) {
        // The disk starts on it now, while the rest is decoded.
        file->StartWriteBack();
    }
    if (!file->Close() || !decoded) {
        file.reset();
        platform::DeleteFile(staged.path);
        return std::nullopt;
    }
    if (digest) {
        staged.sha256 = digest->Finish();
    }
    return staged;
}
