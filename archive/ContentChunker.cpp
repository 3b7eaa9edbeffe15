#include "archive/ContentChunker.h"

#include <algorithm>
#include <array>
#include <limits>

namespace {

// The hash moves one bit for each byte, so its value after a byte depends on
// the last 64 bytes alone.
constexpr std::uint64_t kWindow = 64;

// A random 64-bit value for each byte value, from a fixed seed: they are part
// of the format, as every cutter of a file must find the same boundaries.
constexpr std::array<std::uint64_t, 256> MakeByteValues() {
    std::array<std::uint64_t, 256> values{};
    std::uint64_t state = 0x51756f7276696e21;  // "Quorvin!"
    for (std::uint64_t& value : values) {
        // splitmix64
        state += 0x9e3779b97f4a7c15;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        value = z ^ (z >> 31);
    }
    return values;
}

constexpr std::array<std::uint64_t, 256> kByteValues = MakeByteValues();

}  // namespace

bool UsableChunkParameters(const ChunkParameters& parameters) {
    return parameters.minimum >= kWindow && parameters.spacing >= 1 &&
           parameters.maximum >= parameters.minimum && parameters.maximum <= kLongestChunk;
}

ContentChunker::ContentChunker(const ChunkParameters& parameters)
    : parameters_(parameters),
      threshold_(std::numeric_limits<std::uint64_t>::max() / parameters.spacing) {}

std::size_t ContentChunker::Cut(std::span<const unsigned char> bytes) {
    if (ended_) {
        ended_ = false;
        taken_ = 0;
        hash_ = 0;
    }
    const std::size_t size = bytes.size();
    const std::uint64_t before = taken_;  // of the chunk, before `bytes`
    // Bytes more than a window before the minimum cannot reach a boundary's
    // hash: they are skipped unhashed.
    const std::uint64_t hashFrom = parameters_.minimum - kWindow;
    std::size_t at = 0;
    if (before < hashFrom) {
        at = static_cast<std::size_t>(std::min<std::uint64_t>(size, hashFrom - before));
    }
    std::uint64_t hash = hash_;
    // Up to the minimum the hash fills its window; past it each byte may end
    // the chunk, and the maximum ends it.
    while (at < size && before + at < parameters_.minimum) {
        hash = (hash << 1) + kByteValues[bytes[at++]];
    }
    if (before + at >= parameters_.minimum) {
        const std::size_t last = static_cast<std::size_t>(
            std::min<std::uint64_t>(size, at + (parameters_.maximum - (before + at))));
        while (at < last) {
            hash = (hash << 1) + kByteValues[bytes[at++]];
            if (hash < threshold_) {
                ended_ = true;
                break;
            }
        }
        ended_ = ended_ || before + at == parameters_.maximum;
    }
    hash_ = hash;
    taken_ = before + at;
    return at;
}
