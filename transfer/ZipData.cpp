#include "transfer/ZipData.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

#include "platform/encoding.h"

static_assert(kMethodDeflated == Z_DEFLATED);

std::optional<std::wstring> DecodeName(const std::string& stored) {
    std::wstring name = platform::FromUtf8(stored);
    if (platform::ToUtf8(name) != stored) {
        return std::nullopt;
    }
    return name;
}

ZipResult DecodeEntry(StoredData& data, const ZipEntryInfo& entry, std::vector<char>& buffer,
                      platform::File& out, const std::atomic<bool>& stop) {
    char* const input = buffer.data();
    char* const output = buffer.data() + kZipChunkSize;
    uLong crc = crc32_z(0, nullptr, 0);
    std::uint64_t decoded = 0;
    const auto emit = [&](const char* data, std::size_t size) {
        // More than the archive announced is not what was packed, however
        // much more would follow.
        if (size > entry.uncompressedSize - decoded) {
            return false;
        }
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data), size);
        decoded += size;
        return out.Write(data, size);
    };
    const bool deflated = entry.method == kMethodDeflated;
    z_stream stream{};
    if (deflated && inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        return kZipFailed;
    }
    const std::unique_ptr<z_stream, int (*)(z_stream*)> inflating(deflated ? &stream : nullptr,
                                                                  inflateEnd);
    int status = Z_OK;
    for (std::uint64_t left = entry.compressedSize; left > 0 && status != Z_STREAM_END;) {
        if (stop.load(std::memory_order_relaxed)) {
            return kZipFailed;
        }
        const std::int64_t n = data.Read(input, std::min<std::uint64_t>(left, kZipChunkSize));
        // The archive ends before the data does.
        if (n <= 0) {
            return kZipFailed;
        }
        left -= static_cast<std::uint64_t>(n);
        if (!deflated) {
            if (!emit(input, static_cast<std::size_t>(n))) {
                return kZipBadArchive;
            }
            continue;
        }
        stream.next_in = reinterpret_cast<Bytef*>(input);
        stream.avail_in = static_cast<uInt>(n);
        do {
            stream.next_out = reinterpret_cast<Bytef*>(output);
            stream.avail_out = static_cast<uInt>(kZipChunkSize);
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                return kZipBadArchive;
            }
            const std::size_t produced = kZipChunkSize - stream.avail_out;
            if (produced > 0 && !emit(output, produced)) {
                return kZipBadArchive;
            }
        } while (stream.avail_out == 0 && status != Z_STREAM_END);
    }
    // Deflated data that stops before its end, data that ends before its
    // announced size, and data that does not match its checksum are not what
    // was packed. An empty entry may store no bytes at all.
    const bool cut = deflated && status != Z_STREAM_END && entry.compressedSize > 0;
    if (cut || decoded != entry.uncompressedSize) {
        return kZipBadArchive;
    }
    return crc == entry.crc ? kZipOk : kZipCrcError;
}

std::optional<StagedFile> StageEntry(StagingFolder& staging, const ZipEntryInfo& entry,
                                     StoredData& data, std::vector<char>& buffer,
                                     const std::atomic<bool>& stop) {
    StagedFile staged{{},
                      entry.localHeaderOffset,
                      entry.method,
                      entry.compressedSize,
                      entry.uncompressedSize,
                      entry.crc};
    auto file = staging.NewFile(&staged.path);
    if (!file) {
        return std::nullopt;
    }
    if (buffer.empty()) {
        buffer.resize(2 * kZipChunkSize);
    }
    const bool decoded = DecodeEntry(data, entry, buffer, *file, stop) == kZipOk;
    if (decoded) {
        // The disk starts on it now, while the rest is decoded.
        file->StartWriteBack();
    }
    if (!file->Close() || !decoded) {
        file.reset();
        platform::DeleteFile(staged.path);
        return std::nullopt;
    }
    return staged;
}
