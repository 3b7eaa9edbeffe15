#pragma once
// Content-defined chunks of a large file: boundaries that a rolling hash of
// the last 64 bytes picks, so that a change inside the file moves only the
// boundaries near it, and bytes inserted or removed shift the rest of them
// along with the data instead of moving every one. The publisher's tool cuts
// large files so, and a launcher cuts an installed file alike to learn which
// chunks it holds: the parameters travel with each chunk table.
#include <cstddef>
#include <cstdint>
#include <span>

struct ChunkParameters {
    // No boundary falls before `minimum` bytes of a chunk; past it each byte
    // ends one with a chance of 1 in `spacing`, and `maximum` ends one in any
    // case. A chunk is thus `minimum` + `spacing` bytes long on average
    // (somewhat less, as `maximum` cuts the longest ones).
    std::uint32_t minimum = 0;
    std::uint32_t spacing = 0;
    std::uint32_t maximum = 0;

    bool operator==(const ChunkParameters&) const = default;
};

// The longest chunk that any table may have: a reader holds a chunk in
// memory.
inline constexpr std::uint32_t kLongestChunk = 64 << 20;

// Whether a chunker may use `parameters`: a minimum of at least the hash's
// 64 bytes, a spacing of at least 1, a maximum from the minimum to
// kLongestChunk.
bool UsableChunkParameters(const ChunkParameters& parameters);

// Finds the boundaries of bytes that come piece by piece.
class ContentChunker {
public:
    // `parameters` must be usable.
    explicit ContentChunker(const ChunkParameters& parameters);

    // How many of `bytes` belong to the chunk under way: all of them, when
    // no boundary falls inside; else those before the boundary, and the
    // next call starts a new chunk. A caller feeds the rest of `bytes` on.
    std::size_t Cut(std::span<const unsigned char> bytes);
    // Whether the last Cut ended the chunk.
    bool Ended() const { return ended_; }
    // The bytes of the chunk under way so far.
    std::uint64_t Taken() const { return taken_; }

private:
    ChunkParameters parameters_;
    std::uint64_t threshold_ = 0;  // a hash below it is a boundary
    std::uint64_t hash_ = 0;
    std::uint64_t taken_ = 0;
    bool ended_ = false;
};
