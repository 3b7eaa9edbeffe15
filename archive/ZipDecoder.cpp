#include "archive/ZipDecoder.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>

static_assert(kMethodDeflated == Z_DEFLATED);

namespace {

// What inflate's data_type says after a call: the bits of the last byte taken
// that it has not used, whether it is in the stream's last block (or past
// it), and whether it stopped at the end of a block.
constexpr int kUnusedBits = 7;
constexpr int kInLastBlock = 64;
constexpr int kAtBlockEnd = 128;

// One entry's decoding, step by step.
class Decoding {
public:
    Decoding(const ZipEntryInfo& entry, std::vector<char>& buffer, platform::File& out,
             const DecodeOptions& options)
        : m_entry(entry),
          m_out(out),
          m_options(options),
          m_start(options.resume ? *options.resume : DecodePoint{}),
          m_input(buffer.data()),
          m_output(buffer.data() + kZipChunkSize),
          m_nDecoded(m_start.out),
          m_nTaken(m_start.in),
          m_last(m_start.byte),
          m_nNextPoint(options.onPoint ? m_start.in + options.interval
                                       : std::numeric_limits<std::uint64_t>::max()),
          m_bDeflated(entry.method == kMethodDeflated),
          m_inflating(nullptr, inflateEnd) {}

    bool Begin(Error* error);
    bool DecodeAll(StoredData& data, const std::atomic<bool>& stop, Error* error);
    bool End(Error* error) const;

private:
    std::size_t NextReadSize(std::uint64_t left) const;
    bool Emit(const char* data, std::size_t size, Error* error);
    bool CopyStored(std::size_t size, Error* error);
    bool InflateChunk(std::size_t size, Error* error);
    void NotePointAtBlockEnd(std::size_t size);

    const ZipEntryInfo& m_entry;
    platform::File& m_out;
    const DecodeOptions& m_options;
    const DecodePoint m_start;
    char* const m_input;
    char* const m_output;
    uLong m_crc = crc32_z(0, nullptr, 0);
    std::uint64_t m_nDecoded;    // bytes of output so far
    std::uint64_t m_nTaken;      // stored bytes read so far
    unsigned char m_last;        // the last of them
    std::uint64_t m_nNextPoint;  // where the next point falls due
    const bool m_bDeflated;
    z_stream m_stream{};
    int m_status = Z_OK;
    std::unique_ptr<z_stream, int (*)(z_stream*)> m_inflating;
};

bool Decoding::Begin(Error* error) {
    if (m_options.resume && m_options.checkCrc) {
        return Fail(error, Error::Kind::Malformed, "a resumed decoding cannot check the CRC");
    }
    if (m_start.in > m_entry.compressedSize || m_start.out > m_entry.uncompressedSize) {
        return Fail(error, Error::Kind::Malformed, "the point to resume at lies past the entry");
    }
    if (!m_bDeflated) {
        return true;
    }
    if (inflateInit2(&m_stream, -MAX_WBITS) != Z_OK) {
        return Fail(error, Error::Kind::Unwritable, "no memory to inflate");
    }
    m_inflating.reset(&m_stream);
    if (!m_options.resume) {
        return true;
    }
    // The next block begins with the unused bits of the last byte, and
    // refers back into the window.
    const DecodePoint& point = m_start;
    const bool primed = (point.bits == 0 || inflatePrime(&m_stream, static_cast<int>(point.bits),
                                                         point.byte >> (8 - point.bits)) == Z_OK) &&
                        (m_options.window.empty() ||
                         inflateSetDictionary(&m_stream, m_options.window.data(),
                                              static_cast<uInt>(m_options.window.size())) == Z_OK);
    return primed || Fail(error, Error::Kind::Malformed, "the decoding cannot be resumed there");
}

// Stored data is read no further than the next point: each point then lies
// exactly one interval after the last.
std::size_t Decoding::NextReadSize(std::uint64_t left) const {
    const std::uint64_t toPoint =
        m_bDeflated || m_nTaken >= m_nNextPoint ? kZipChunkSize : m_nNextPoint - m_nTaken;
    return static_cast<std::size_t>(std::min<std::uint64_t>({left, kZipChunkSize, toPoint}));
}

bool Decoding::Emit(const char* data, std::size_t size, Error* error) {
    // More than the archive announced is not what was packed, however much
    // more would follow.
    if (size > m_entry.uncompressedSize - m_nDecoded) {
        return Fail(error, Error::Kind::Malformed, "its data runs past its size");
    }
    if (m_options.digest) {
        m_options.digest->Update(std::string_view(data, size));
    }
    if (m_options.checkCrc) {
        m_crc = crc32_z(m_crc, reinterpret_cast<const Bytef*>(data), size);
    }
    m_nDecoded += size;
    return m_out.Write(data, size) ||
           Fail(error, Error::Kind::Unwritable, "its file cannot be written");
}

bool Decoding::DecodeAll(StoredData& data, const std::atomic<bool>& stop, Error* error) {
    for (std::uint64_t left = m_entry.compressedSize - m_start.in;
         left > 0 && m_status != Z_STREAM_END;) {
        if (stop.load(std::memory_order_relaxed)) {
            return Fail(error, Error::Kind::Stopped, "the decoding was stopped");
        }
        const std::int64_t n = data.Read(m_input, NextReadSize(left));
        if (n <= 0) {
            return Fail(error, Error::Kind::Unreadable, "the entry's data stops short");
        }
        const auto size = static_cast<std::size_t>(n);
        left -= size;
        const bool decoded = m_bDeflated ? InflateChunk(size, error) : CopyStored(size, error);
        if (!decoded) {
            return false;
        }
        m_nTaken += size;
        m_last = static_cast<unsigned char>(m_input[size - 1]);
    }
    return true;
}

bool Decoding::CopyStored(std::size_t size, Error* error) {
    if (!Emit(m_input, size, error)) {
        return false;
    }
    if (m_nTaken + size >= m_nNextPoint) {
        m_options.onPoint(DecodePoint{m_nTaken + size, m_nDecoded, 0, 0});
        m_nNextPoint = m_nTaken + size + m_options.interval;
    }
    return true;
}

bool Decoding::InflateChunk(std::size_t size, Error* error) {
    m_stream.next_in = reinterpret_cast<Bytef*>(m_input);
    m_stream.avail_in = static_cast<uInt>(size);
    do {
        // Only the end of a block is a point to take the decoding up again
        // at, and not that of the last block, after which the stream ends.
        // Until a point falls due, inflate sees no input past it: the point
        // is then noted at the first block's end after it, however large the
        // pieces of data, and a kill loses no more.
        const std::uint64_t at = m_nTaken + (size - m_stream.avail_in);
        const bool due = at >= m_nNextPoint && !(m_stream.data_type & kInLastBlock);
        const uInt held = at < m_nNextPoint && m_nNextPoint - at < m_stream.avail_in
                              ? m_stream.avail_in - static_cast<uInt>(m_nNextPoint - at)
                              : 0;
        m_stream.avail_in -= held;
        m_stream.next_out = reinterpret_cast<Bytef*>(m_output);
        m_stream.avail_out = static_cast<uInt>(kZipChunkSize);
        m_status = inflate(&m_stream, due ? Z_BLOCK : Z_NO_FLUSH);
        m_stream.avail_in += held;
        if (m_status != Z_OK && m_status != Z_STREAM_END && m_status != Z_BUF_ERROR) {
            return Fail(error, Error::Kind::Malformed, "its deflated data does not inflate");
        }
        const std::size_t produced = kZipChunkSize - m_stream.avail_out;
        if (produced > 0 && !Emit(m_output, produced, error)) {
            return false;
        }
        if (due) {
            NotePointAtBlockEnd(size);
        }
        // A block's end may leave input to go on with; after the last block,
        // only the stream's end is left to come.
    } while (m_status != Z_STREAM_END &&
             (m_stream.avail_out == 0 || m_stream.avail_in > 0 ||
              (m_stream.data_type & (kAtBlockEnd | kInLastBlock)) == (kAtBlockEnd | kInLastBlock)));
    return true;
}

void Decoding::NotePointAtBlockEnd(std::size_t size) {
    const bool blockEnd = (m_stream.data_type & kAtBlockEnd) != 0;
    const bool lastBlock = (m_stream.data_type & kInLastBlock) != 0;
    if (!blockEnd || lastBlock) {
        return;
    }
    const auto bits = static_cast<unsigned>(m_stream.data_type & kUnusedBits);
    const std::size_t used = size - m_stream.avail_in;
    const auto byte = used > 0 ? static_cast<unsigned char>(m_input[used - 1]) : m_last;
    m_options.onPoint(DecodePoint{m_nTaken + used, m_nDecoded, bits, byte});
    m_nNextPoint = m_nTaken + used + m_options.interval;
}

bool Decoding::End(Error* error) const {
    // Deflated data that stops before its end, data that ends before its
    // announced size, and data that does not match its checksum are not what
    // was packed. An empty entry may store no bytes at all.
    const bool cut = m_bDeflated && m_status != Z_STREAM_END && m_entry.compressedSize > 0;
    if (cut || m_nDecoded != m_entry.uncompressedSize) {
        return Fail(error, Error::Kind::Malformed, "its data ends before its size");
    }
    if (m_options.checkCrc && m_crc != m_entry.crc) {
        return Fail(error, Error::Kind::Mismatch, "its data does not match its CRC");
    }
    return true;
}

}  // namespace

bool DecodeEntry(StoredData& data, const ZipEntryInfo& entry, std::vector<char>& buffer,
                 platform::File& out, const std::atomic<bool>& stop, const DecodeOptions& options,
                 Error* error) {
    Decoding decoding(entry, buffer, out, options);
    return decoding.Begin(error) && decoding.DecodeAll(data, stop, error) && decoding.End(error);
}
